// BufferPool: the chunk ring, where chunk id n lives in slot n mod (2 x window + 8).
#pragma once

#include <memory>
#include <vector>

#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/Types.h"
#include "overlay/DonetBuffer.h"
#include "overlay/DonetConfig.h"

namespace kestiv {

// Answers whether chunk n is present, hands chunk n out and draws the 64-bit buffer map. A slot
// keeps the newest id that reached it. The player output derives from it and overrides the two
// notifications. Held through Ptr; engine worker thread only.
class BufferPool : public PtrInterface<BufferPool> {
public:
    using Chunk = std::shared_ptr<DonetBuffer>;
    static constexpr u32 NoId = 0xFFFFFFFF;

    // 2 x config->window + 8 empty slots; `config` is read here only.
    explicit BufferPool(const DonetConfig* config);
    ~BufferPool() override = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A chunk read from `frame`. Throws Exception unless the frame's type is 0x5000.
    virtual Chunk makeBuffer(const Ptr<Packet>& frame);
    // Stores the chunk unless its slot holds the same or a newer id; notifies either way.
    virtual void insert(const Chunk& chunk);
    // The chunk with exactly this id, or empty.
    virtual Chunk get(u32 id) const;
    // Bit 63 - i of `map` set when chunk start + i is present, i = 0..63.
    virtual void bufferMap(u64& map, u32 start) const;
    // Empties every slot; firstId and lastId stay.
    virtual void clear();
    // The exchange's window now ends just before `windowEnd`. Nothing here.
    virtual void setWindowPosition(u32 windowEnd);
    // Called last by every insert, with the chunk handed in. Nothing here.
    virtual void onBufferInserted(const Chunk& chunk);

    // The id of the first chunk ever inserted, and of the last; NoId before any.
    u32 firstId() const { return firstId_; }
    u32 lastId() const { return lastId_; }
    u32 slotCount() const { return u32(slots_.size()); }

private:
    std::vector<Chunk> slots_;
    u32 firstId_ = NoId;
    u32 lastId_ = NoId;
};

}  // namespace kestiv
