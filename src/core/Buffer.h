// Buffer: a counted, sized byte block shared through Ptr<Buffer>.
#pragma once

#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv {

class Buffer : public PtrInterface<Buffer> {
public:
    // Copies size bytes from src.
    Buffer(u32 size, const char* src);
    // Leaves the bytes uninitialised.
    explicit Buffer(u32 size);
    ~Buffer() override;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    virtual u32 size() const { return size_; }
    virtual char* data() const { return data_; }
    // True when both hold the same number of bytes and the bytes are equal.
    virtual bool equals(const Ptr<Buffer>& other) const;

private:
    u32 size_;
    char* data_;
};

}  // namespace kestiv
