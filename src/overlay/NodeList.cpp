#include "overlay/NodeList.h"

#include "core/Exception.h"

namespace kestiv {

long NodeList::find(const NodeId& id) const {
    for (size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] == id) return long(i);
    return -1;
}

void NodeList::append(const NodeId& id, u64 time) {
    ids_.push_back(id);
    times_.push_back(time);
}

void NodeList::remove(const NodeId& id) {
    long i = find(id);
    if (i < 0) return;
    ids_[size_t(i)] = ids_.back();
    times_[size_t(i)] = times_.back();
    ids_.pop_back();
    times_.pop_back();
}

u64 NodeList::timeOf(const NodeId& id) const {
    long i = find(id);
    if (i < 0) throw Exception("No such element in array", __FILE__, __LINE__);
    return times_[size_t(i)];
}

void NodeList::setTime(const NodeId& id, u64 time) {
    long i = find(id);
    if (i < 0) throw Exception("No such element in array", __FILE__, __LINE__);
    times_[size_t(i)] = time;
}

NodeList NodeList::merge(const NodeList& other) const {
    NodeList out;
    out.ids_.reserve(ids_.size() + other.ids_.size());
    out.times_.reserve(ids_.size() + other.ids_.size());
    out.ids_ = ids_;
    out.times_ = times_;
    for (size_t i = 0; i < other.ids_.size(); ++i)
        if (!out.contains(other.ids_[i])) out.append(other.ids_[i], other.times_[i]);
    return out;
}

}  // namespace kestiv
