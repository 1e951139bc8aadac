// NodeList: a view of the overlay, node ids paired with the times (ms) their entries were made.
#pragma once

#include <vector>

#include "core/NodeId.h"
#include "core/Types.h"

namespace kestiv {

// Two parallel vectors of equal length; entry i is (ids()[i], times()[i]). An id occurs at most once
// (callers ask contains() before append()). Order has no meaning: removal moves the last entry
// into the gap.
class NodeList {
public:
    // Number of entries.
    u32 size() const { return u32(ids_.size()); }
    bool empty() const { return ids_.empty(); }
    // True when an entry equals `id` (all invalid ids are equal to each other).
    bool contains(const NodeId& id) const { return find(id) >= 0; }
    // Adds (id, time) at the end; the caller has checked contains() first.
    void append(const NodeId& id, u64 time);
    // The id of entry `index`; the caller passes an index below size().
    NodeId at(u32 index) const { return ids_[index]; }
    // Removes the first entry equal to `id` by moving the last entry over it; absent: nothing.
    void remove(const NodeId& id);
    // The time of the entry equal to `id`; throws Exception "No such element in array" if absent.
    u64 timeOf(const NodeId& id) const;
    // Replaces the time of the entry equal to `id`; throws Exception as timeOf() if absent.
    void setTime(const NodeId& id, u64 time);
    // A copy of this list followed by every entry of `other` (in its order, with its time) whose
    // id the copy does not hold yet. Neither input changes.
    NodeList merge(const NodeList& other) const;

    // The ids and their entry times, index by index.
    const std::vector<NodeId>& ids() const { return ids_; }
    const std::vector<u64>& times() const { return times_; }

private:
    // Index of the first entry equal to `id`, or -1.
    long find(const NodeId& id) const;

    std::vector<NodeId> ids_;
    std::vector<u64> times_;
};

}  // namespace kestiv
