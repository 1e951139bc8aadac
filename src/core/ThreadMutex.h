// ThreadMutex and Guard: a recursive operating-system lock and its scoped holder.
#pragma once

#include <mutex>

namespace kestiv {

// Recursive: the owning thread may acquire it again. Safe to use from any thread.
class ThreadMutex {
public:
    virtual ~ThreadMutex() = default;
    void acquire() { m_.lock(); }
    void release() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// Acquires in the constructor, releases in the destructor.
template <typename M>
class Guard {
public:
    explicit Guard(M& m) : m_(&m) { m_->acquire(); }
    virtual ~Guard() { m_->release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    M* m_;
};

}  // namespace kestiv
