/*
 * Reads from a cursor that only moves forward and appends every Write at the end, so reading and
 * writing never share a position.
 */
#include "platform/com/MemoryStream.h"

#include <algorithm>
#include <new>

MemoryStream::MemoryStream(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}

HRESULT MemoryStream::Read(void* data, ULONG size, ULONG* read) {
    if (!data && size) return E_POINTER;
    // Clamped to what is left: 10 bytes at position 8 with size 5 give n = 2, and at the end n = 0
    // with S_OK.
    const size_t n = std::min<size_t>(size, bytes_.size() - position_);
    if (n) std::copy_n(bytes_.data() + position_, n, static_cast<BYTE*>(data));
    position_ += n;
    if (read) *read = ULONG(n);
    return S_OK;
}

HRESULT MemoryStream::Write(const void* data, ULONG size, ULONG* written) {
    if (written) *written = 0;
    if (!data && size) return E_POINTER;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    try {
        bytes_.insert(bytes_.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (written) *written = size;
    return S_OK;
}
