/*
 * Builds the control module's resources once, on first call, and keeps them in a function-local
 * static. The string and dialog entries are keyed by the ids in Resources.h, and the type library
 * comes from activexTypeLibrary(). The toolbox image is produced in code as a complete BMP file
 * image, written byte by byte.
 */
#include "activex/Resources.h"

#include "activex/TypeLibrary.h"

namespace {

// Writes `bytes` bytes with the low byte first; `out` must already hold at + bytes bytes. For
// example, 0x12345678 with 4 bytes becomes 78 56 34 12.
void putLittleEndian(std::vector<BYTE>& out, size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + size_t(i)] = BYTE(value >> (8 * i));
}

// A 16 x 15 toolbox image, 24 bits per pixel: a dark frame around a play triangle.
std::vector<BYTE> toolboxBitmap() {
    constexpr int width = 16, height = 15, rowBytes = width * 3;
    // The 14-byte file header is followed by the 40-byte info header, so pixel data starts at
    // offset 54.
    constexpr size_t headerBytes = 14 + 40;
    // A row is 16 * 3 = 48 bytes, a multiple of 4, so no row padding is needed, and the file is 54
    // + 48 * 15 = 774 bytes. The zero fill leaves compression and the remaining header fields at
    // 0.
    std::vector<BYTE> bmp(headerBytes + size_t(rowBytes * height), 0);
    bmp[0] = 'B', bmp[1] = 'M';
    putLittleEndian(bmp, 2, std::uint32_t(bmp.size()), 4);
    putLittleEndian(bmp, 10, headerBytes, 4);
    putLittleEndian(bmp, 14, 40, 4);
    putLittleEndian(bmp, 18, width, 4);
    // A positive height stores rows bottom-up, so y = 0 is the bottom row. The image is symmetric
    // top to bottom, so the order does not show.
    putLittleEndian(bmp, 22, height, 4);
    putLittleEndian(bmp, 26, 1, 2);   // planes
    putLittleEndian(bmp, 28, 24, 2);  // bits per pixel
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool frame = x == 0 || y == 0 || x == width - 1 || y == height - 1;
            const int dy = y - height / 2;
            // dy runs from -7 to 7, and the allowed half-height shrinks as x grows, so the
            // triangle points right. At x = 5 it is (11 - 5) / 2 + 1 = 4, rows 3 to 11; at x = 11
            // it is 1, rows 6 to 8.
            const bool play = x >= 5 && x <= 11 && (dy < 0 ? -dy : dy) <= (11 - x) / 2 + 1;
            const BYTE level = frame ? 0x40 : play ? 0x20 : 0xE0;
            const size_t at = headerBytes + size_t(y * rowBytes + x * 3);
            // Pixels are stored blue, green, red. Triangle pixels get blue 0xC0 over green and red
            // 0x20.
            bmp[at] = play ? 0xC0 : level;  // blue
            bmp[at + 1] = level;
            bmp[at + 2] = level;
        }
    }
    return bmp;
}

ModuleResources build() {
    ModuleResources r;
    r.strings = {
        {IDS_ACTIVEX, "Kestiv TV Core"},
        {IDS_ACTIVEX_PPG, "Kestiv TV Core Property Page"},
        {IDS_ACTIVEX_PPG_CAPTION, "General"},
    };
    r.dialogs[IDD_PROPPAGE_ACTIVEX] = {"MS Sans Serif", 8, {"Kestiv TV Core has no properties to set."}, 0};
    r.bitmaps[IDB_ACTIVEX] = toolboxBitmap();
    r.version = {"Kestiv TV Core", "0.9.16", "0.9.16", "Kestiv TV Core ActiveX Control module", "Kestiv", ""};
    r.typeLibs.emplace(IDR_TYPELIB, activexTypeLibrary());
    return r;
}

}  // namespace

const ModuleResources& activexResources() {
    // The static is built on the first call, and C++ runs that initialisation once even when first
    // calls race.
    static const ModuleResources resources = build();
    return resources;
}
