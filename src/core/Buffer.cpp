/*
 * Owns a heap byte block whose size is fixed at construction and freed in the destructor; equals
 * compares sizes before bytes.
 */
#include "core/Buffer.h"

#include <cstring>

namespace kestiv {

Buffer::Buffer(u32 size, const char* src) : size_(size), data_(new char[size]) {
    if (size) std::memcpy(data_, src, size);
}

Buffer::Buffer(u32 size) : size_(size), data_(new char[size]) {}

Buffer::~Buffer() { delete[] data_; }

bool Buffer::equals(const Ptr<Buffer>& other) const {
    if (!other || other->size() != size_) return false;
    // Zero-size buffers compare equal without calling memcmp.
    return size_ == 0 || std::memcmp(data_, other->data(), size_) == 0;
}

}  // namespace kestiv
