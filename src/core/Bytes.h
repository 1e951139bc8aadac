// Big-endian field access and a bounds-checked read cursor for wire formats.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/Types.h"

namespace kestiv {

inline u16 getBe16(const u8* p) { return u16((p[0] << 8) | p[1]); }
inline u32 getBe32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}
// Two big-endian 32-bit halves, high half first.
inline u64 getBe64(const u8* p) { return (u64(getBe32(p)) << 32) | getBe32(p + 4); }

inline void putBe16(u8* p, u16 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
inline void putBe32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
inline void putBe64(u8* p, u64 v) {
    putBe32(p, u32(v >> 32));
    putBe32(p + 4, u32(v));
}

// Reads fields from a byte range; a read past the end fails the cursor instead of reading on.
// After a failure every further read yields zero and ok() stays false.
class ByteReader {
public:
    ByteReader(const void* data, size_t size) : p_(static_cast<const u8*>(data)), size_(size) {}

    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

    u8 u8_() { return need(1) ? p_[pos_++] : 0; }
    u16 be16() { return need(2) ? advance(getBe16(p_ + pos_), 2) : 0; }
    u32 be32() { return need(4) ? advance(getBe32(p_ + pos_), 4) : 0; }
    u64 be64() { return need(8) ? advance(getBe64(p_ + pos_), 8) : 0; }
    // Copies n bytes out; false (and the cursor failed) when fewer remain.
    bool bytes(void* out, size_t n) {
        if (!need(n)) return false;
        if (n) std::memcpy(out, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    // A pointer to the next n bytes, skipping them; null when fewer remain.
    const u8* skip(size_t n) {
        if (!need(n)) return nullptr;
        const u8* at = p_ + pos_;
        pos_ += n;
        return at;
    }

private:
    bool need(size_t n) {
        if (ok_ && size_ - pos_ >= n) return true;
        ok_ = false;
        return false;
    }
    template <typename T>
    T advance(T v, size_t n) {
        pos_ += n;
        return v;
    }

    const u8* p_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Appends big-endian fields to a growing byte vector.
class ByteWriter {
public:
    void u8_(u8 v) { out_.push_back(v); }
    void be16(u16 v) { grow(2, [&](u8* p) { putBe16(p, v); }); }
    void be32(u32 v) { grow(4, [&](u8* p) { putBe32(p, v); }); }
    void be64(u64 v) { grow(8, [&](u8* p) { putBe64(p, v); }); }
    void bytes(const void* data, size_t n) {
        const u8* b = static_cast<const u8*>(data);
        out_.insert(out_.end(), b, b + n);
    }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }

    size_t size() const { return out_.size(); }
    const std::vector<u8>& data() const { return out_; }
    std::vector<u8>& data() { return out_; }

private:
    template <typename F>
    void grow(size_t n, F put) {
        size_t at = out_.size();
        out_.resize(at + n);
        put(out_.data() + at);
    }

    std::vector<u8> out_;
};

}  // namespace kestiv
