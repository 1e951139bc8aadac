// MemoryStream: an IStream over bytes in memory, where a container keeps an object's saved state.
#pragma once

#include <vector>

#include "platform/com/ComObject.h"

// Reads from the start of its bytes onwards and writes at their end. Created with no reference
// (count 0); the last Release frees it. One thread at a time.
class MemoryStream : public ComObject<IStream, IID_IStream> {
public:
    explicit MemoryStream(std::vector<BYTE> bytes = {});

    HRESULT Read(void* data, ULONG size, ULONG* read) override;
    // E_OUTOFMEMORY (nothing written) when the bytes cannot grow.
    HRESULT Write(const void* data, ULONG size, ULONG* written) override;

    // The bytes it was created with and everything written since.
    const std::vector<BYTE>& bytes() const { return bytes_; }

private:
    std::vector<BYTE> bytes_;
    size_t position_ = 0;
};
