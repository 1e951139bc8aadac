#include "relay/HeaderReader.h"

#include <algorithm>
#include <utility>

namespace kestiv::relay {

HeaderReader::HeaderReader(std::string terminator, size_t limit)
    : terminator_(std::move(terminator)), limit_(limit) {}

size_t HeaderReader::feed(const char* data, size_t length) {
    if (state_ != State::Incomplete) return 0;
    const size_t before = text_.size();
    text_.append(data, std::min(length, limit_ - before));
    // Only the new bytes, and the few before them that may start the terminator, are searched.
    const size_t from = before >= terminator_.size() ? before - (terminator_.size() - 1) : 0;
    const size_t found = text_.find(terminator_, from);
    if (found != std::string::npos) {
        text_.resize(found + terminator_.size());
        state_ = State::Complete;
    } else if (text_.size() == limit_) {
        state_ = State::TooLong;
    }
    return text_.size() - before;
}

}  // namespace kestiv::relay
