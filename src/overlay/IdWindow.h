// IdWindow: a fixed ring of per-id values, indexed by chunk id modulo its size.
#pragma once

#include <array>

#include "core/Types.h"

namespace kestiv {

// N slots of {id, value}. A slot belongs to the id last written through it; an older id that
// maps to a newer slot reads and writes a scratch value that is thrown away. Ids compare as
// plain unsigned numbers. Engine worker thread only.
template <u32 N, typename T>
class IdWindow {
public:
    IdWindow() { reset(); }

    // The value of `id`: the slot's when it holds `id`; a fresh value in the slot (taken over
    // for `id`) when it holds an older id; a cleared scratch value when it holds a newer one.
    T& operator[](u32 id) {
        Slot& slot = slots_[id % N];
        if (id + 1 < slot.id) {
            scratch_ = T();
            return scratch_;
        }
        if (slot.id != id) {
            slot.id = id;
            slot.value = T();
        }
        return slot.value;
    }

    // Accesses ids first, first + 1, ... first + count - 1 in turn, exactly as operator[]
    // would, and calls fn(value) for each; the slot index is stepped, not divided for.
    template <typename Fn>
    void forEach(u32 first, u32 count, Fn&& fn) {
        u32 k = first % N;
        for (u32 i = 0; i < count; ++i, k = k + 1 == N ? 0 : k + 1) {
            const u32 id = first + i;
            Slot& slot = slots_[k];
            if (id + 1 < slot.id) {
                scratch_ = T();
                fn(scratch_);
                continue;
            }
            if (slot.id != id) {
                slot.id = id;
                slot.value = T();
            }
            fn(slot.value);
        }
    }

    // The value held for exactly `id`, or null; never changes a slot.
    T* find(u32 id) {
        Slot& slot = slots_[id % N];
        return slot.id == id ? &slot.value : nullptr;
    }
    const T* find(u32 id) const { return const_cast<IdWindow*>(this)->find(id); }

    // Every value cleared; slot 0 holds id 1 and the others id 0, so that no slot holds an id
    // that maps to it before its first use.
    void reset() {
        for (Slot& slot : slots_) slot = Slot();
        slots_[0].id = 1;
    }

    static constexpr u32 size() { return N; }

private:
    struct Slot {
        u32 id = 0;
        T value{};
    };

    std::array<Slot, N> slots_;
    T scratch_{};
};

}  // namespace kestiv
