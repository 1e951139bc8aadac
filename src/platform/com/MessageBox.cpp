/*
 * Records each box in one process-wide list under a mutex and echoes it to standard error; the
 * readers copy or empty the list under the same lock.
 */
#include "platform/com/MessageBox.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex boxesMutex;
std::vector<RecordedMessageBox> boxes;
}  // namespace

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
    // Null text is recorded as empty and a null caption as Error.
    RecordedMessageBox box{text ? text : "", caption ? caption : "Error", type, owner != nullptr};
    std::lock_guard<std::mutex> lock(boxesMutex);
    std::fprintf(stderr, "MessageBox [%s] %s\n", box.caption.c_str(), box.text.c_str());
    std::fflush(stderr);
    boxes.push_back(std::move(box));
    return IDOK;
}

std::vector<RecordedMessageBox> recordedMessageBoxes() {
    std::lock_guard<std::mutex> lock(boxesMutex);
    return boxes;
}

void clearRecordedMessageBoxes() {
    std::lock_guard<std::mutex> lock(boxesMutex);
    boxes.clear();
}
