// StatManager: sample series the chunk exchange node fills; each keeps only its latest samples.
#pragma once

#include <cstddef>
#include <vector>

#include "core/Ptr.h"
#include "core/Types.h"

namespace kestiv {

// A series that keeps at most Capacity samples: appending to a full series drops the oldest.
template <typename T>
class SampleSeries {
public:
    static constexpr size_t Capacity = 1024;

    void append(const T& sample) {
        if (samples_.size() < Capacity) {
            samples_.push_back(sample);
        } else {
            samples_[oldest_] = sample;
            oldest_ = (oldest_ + 1) % Capacity;
        }
    }
    size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }
    // Sample `i` counted from the oldest kept; the caller passes an index below size().
    const T& at(size_t i) const { return samples_[(oldest_ + i) % samples_.size()]; }

private:
    std::vector<T> samples_;
    size_t oldest_ = 0;  // index of the oldest sample once the series is full
};

struct FrameSample {
    u64 timeMs;
    u32 chunkId;
    u32 hops;  // hop count as received
    u32 lag;
};

struct ValueSample {
    u64 timeMs;
    u64 value;
};

// Created by the membership node; the chunk exchange node appends to the series. Nothing reads
// them back.
class StatManager : public PtrInterface<StatManager> {
public:
    SampleSeries<FrameSample> frames;           // every media frame received
    SampleSeries<ValueSample> servingQueue;     // serving queue length at each tick
    SampleSeries<ValueSample> missedChunks;     // ids that left the window unfetched
    SampleSeries<ValueSample> lateRequests;     // late ids asked of the CDN host or settings peer
    SampleSeries<ValueSample> positionFrames;   // frames received for the current position, per tick
};

}  // namespace kestiv
