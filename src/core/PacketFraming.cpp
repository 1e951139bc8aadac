/*
 * Describes how each message type is framed on a link: a fixed header length by type, whether its
 * class may travel on a link, and where the header states a payload length. A reader checks the
 * class and header length first. Once the whole header has arrived, it reads the payload length
 * from it, which is -1 for types without a payload.
 */
#include "core/PacketFraming.h"

#include "core/Bytes.h"

namespace kestiv {

int packetHeaderLength(u16 type) {
    switch (type) {
        case 0x2001: case 0x2003: case 0x2004: case 0x2006: case 0x2007: case 0x2008:
        case 0x2009: case 0x7802: case 0x7803: case 0x7804: case 0x7808: case 0x780A:
        case 0x7906: case 0x7907: case 0x7908: case 0x790A: case 0x790B:
            return 2;
        case 0x6901:
            return 4;
        case 0x7904: case 0x7905:
            return 6;
        case 0x3001: case 0x3002: case 0x3003: case 0x3004: case 0x3012: case 0x3013:
            return 8;
        case 0x1001: case 0x2002: case 0x200A: case 0x200B: case 0x5001: case 0x7806:
        case 0x7807: case 0x780B: case 0x780C: case 0x780D: case 0x7909:
            return 10;
        case 0x7809:
            return 12;
        case 0x3010: case 0x3011: case 0x3014: case 0x3015:
            return 14;
        case 0x3005: case 0x3006: case 0x3019:
            return 16;
        case 0x2005: case 0x7805: case 0x7902: case 0x7903:
            return 18;
        case 0x4854:
            return 19;
        case 0x3016: case 0x3017: case 0x3018:
            return 20;
        case 0x5000: case 0x7801:
            return 22;
        case 0x7901:
            return 30;
        case 0x4745:
            return 40;
        case 0x790C:
            return 75;
        default:
            return 0;
    }
}

bool isLinkClass(u8 classByte) {
    switch (classByte) {
        case 0x10: case 0x30: case 0x47: case 0x48: case 0x50: case 0x69: case 0x78: case 0x79:
            return true;
        default:
            return false;
    }
}

// The offsets and widths match the PayloadLength fields of the message layouts. For example,
// 0x5000 states its length in 4 bytes at offset 12, and 0x6901 in 2 bytes at offset 2.
PayloadLengthField payloadLengthField(u16 type) {
    switch (type) {
        case 0x5000: return {12, 4};
        case 0x5001: return {6, 4};
        case 0x6901: return {2, 2};
        case 0x7905: return {4, 2};
        case 0x7909: return {8, 2};
        default: return {};
    }
}

i64 packetPayloadLength(u16 type, const u8* header) {
    const PayloadLengthField field = payloadLengthField(type);
    // The caller must hold the full header. Each listed field ends within its type's header
    // length; for example, 0x7909 reads bytes 8-9 of a 10-byte header.
    if (field.width == 0) return -1;
    const u8* at = header + field.offset;
    return field.width == 4 ? i64(getBe32(at)) : i64(getBe16(at));
}

}  // namespace kestiv
