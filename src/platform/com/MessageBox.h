// MessageBoxA: shows a text to the user. Here it records the text and caption (tests read them)
// and writes them to standard error as one line: "MessageBox [caption] text".
#pragma once

#include <string>
#include <vector>

#include "platform/com/ComTypes.h"

struct WindowHandle;
using HWND = WindowHandle*;

constexpr UINT MB_OK = 0x0;
constexpr int IDOK = 1;

// Safe to call from any thread. Returns IDOK (the only button the control asks for).
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

struct RecordedMessageBox {
    std::string text;
    std::string caption;
    UINT type;
    bool owned;  // an owner window was given
};

// The boxes this module has shown, oldest first; and a way to forget them.
std::vector<RecordedMessageBox> recordedMessageBoxes();
void clearRecordedMessageBoxes();
