/*
 * Stores chunks in a fixed ring of shared pointers, where a chunk's slot is its id modulo the slot
 * count. With window 20 there are 48 slots, and id 100 uses slot 4. Lookups and the buffer map
 * check the exact id, because ids 100 and 148 share a slot.
 */
#include "overlay/BufferPool.h"

#include "core/Exception.h"
#include "core/MessageTypes.h"
#include "overlay/StatRecord.h"
#include "overlay/StatReporter.h"

namespace kestiv {

BufferPool::BufferPool(const DonetConfig* config) : slots_(2 * size_t(config->window) + 8) {}

BufferPool::Chunk BufferPool::makeBuffer(const Ptr<Packet>& frame) {
    if (frame->type != msg::MpegFrame)
        throw Exception("BufferPool::makeBuffer() needs a 0x5000 frame", __FILE__, __LINE__);
    return std::make_shared<DonetBuffer>(frame);
}

void BufferPool::insert(const Chunk& chunk) {
    const u32 id = chunk->id();
    Chunk& slot = slots_[id % slots_.size()];
    // firstId is set only by the first insert. lastId follows the latest insert, even an older or
    // refused id.
    if (firstId_ == NoId) firstId_ = id;
    lastId_ = id;
    // If slot 4 holds 148 and id 100 arrives, 100 is not stored and a statistic records both ids;
    // onBufferInserted still runs.
    if (slot && slot->id() >= id) {
        const u32 held = slot->id();
        StatReporter::emit(StatRecord::Type::donetChunkNotStored, 85,
                           [&] { return StatRecord::donetChunkNotStored(id, held); });
    } else {
        slot = chunk;
    }
    onBufferInserted(chunk);
}

BufferPool::Chunk BufferPool::get(u32 id) const {
    const Chunk& slot = slots_[id % slots_.size()];
    return slot && slot->id() == id ? slot : Chunk();
}

void BufferPool::bufferMap(u64& map, u32 start) const {
    map = 0;
    // Chunk start lands in bit 63. For start 100 with only 101 present, the map is bit 62 alone.
    for (u32 i = 0; i < 64; ++i) {
        const Chunk& slot = slots_[(start + i) % slots_.size()];
        // The exact-id check keeps another chunk that shares the slot from counting as present.
        if (slot && slot->id() == start + i) map |= u64(1) << (63 - i);
    }
}

void BufferPool::clear() {
    for (Chunk& slot : slots_) slot.reset();
}

void BufferPool::setWindowPosition(u32) {}

void BufferPool::onBufferInserted(const Chunk&) {}

}  // namespace kestiv
