/*
 * Implements NodeList's lookups and edits over its two parallel vectors, which each change keeps
 * the same length. Every lookup is a linear scan through find().
 */
#include "overlay/NodeList.h"

#include "core/Exception.h"

namespace kestiv {

long NodeList::find(const NodeId& id) const {
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) return long(i);
    return -1;
}

void NodeList::append(const NodeId& id, u64 time) {
    ids.push_back(id);
    times.push_back(time);
}

void NodeList::remove(const NodeId& id) {
    long i = find(id);
    if (i < 0) return;
    // Moving the last entry into the gap avoids shifting the rest but changes the order of what
    // remains.
    ids[size_t(i)] = ids.back();
    times[size_t(i)] = times.back();
    ids.pop_back();
    times.pop_back();
}

u64 NodeList::timeOf(const NodeId& id) const {
    long i = find(id);
    if (i < 0) throw Exception("No such element in array", __FILE__, __LINE__);
    return times[size_t(i)];
}

void NodeList::setTime(const NodeId& id, u64 time) {
    long i = find(id);
    if (i < 0) throw Exception("No such element in array", __FILE__, __LINE__);
    times[size_t(i)] = time;
}

NodeList NodeList::merge(const NodeList& other) const {
    NodeList out;
    out.ids.reserve(ids.size() + other.ids.size());
    out.times.reserve(ids.size() + other.ids.size());
    out.ids = ids;
    out.times = times;
    for (size_t i = 0; i < other.ids.size(); ++i)
        if (!out.contains(other.ids[i])) out.append(other.ids[i], other.times[i]);
    return out;
}

}  // namespace kestiv
