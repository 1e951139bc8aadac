// Intrusive, non-atomic reference counting: the owner handle of the core's counted objects.
#pragma once

#include <cstddef>
#include <utility>

namespace kestiv {
template <typename T>
class Ptr;
}

// Base of every intrusively counted class. The count starts at 0; the first Ptr makes it 1.
// Not thread-safe: an object and all its Ptrs are used on one thread at a time.
template <typename T>
class PtrInterface {
public:
    PtrInterface() = default;
    // Copies of a counted object start a life of their own: the count is never copied.
    PtrInterface(const PtrInterface&) : refcount_(0) {}
    PtrInterface& operator=(const PtrInterface&) { return *this; }

    // Called when the last Ptr lets go, just before the object is deleted.
    virtual void releaseHook() {}
    virtual ~PtrInterface() = default;

    // The number of Ptrs that hold this object now.
    int refcount() const { return refcount_; }

private:
    template <typename U>
    friend class kestiv::Ptr;

    int refcount_ = 0;
};

namespace kestiv {

// Owner handle: copying adds a reference, releasing the last one calls releaseHook() and then
// deletes the object through its virtual destructor. Null is allowed.
template <typename T>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    Ptr(T* p) : p_(p) { addRef(p_); }
    Ptr(const Ptr& other) : p_(other.p_) { addRef(p_); }
    Ptr(Ptr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <typename U>
    Ptr(const Ptr<U>& other) : p_(other.get()) { addRef(p_); }
    ~Ptr() { release(p_); }

    // Takes the new reference before dropping the old one, so self-assignment is harmless.
    Ptr& operator=(const Ptr& other) { return assign(other.p_); }
    Ptr& operator=(T* p) { return assign(p); }
    Ptr& operator=(Ptr&& other) noexcept {
        if (this != &other) {
            T* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            release(old);
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { assign(nullptr); }

    friend bool operator==(const Ptr& a, const Ptr& b) { return a.p_ == b.p_; }
    friend bool operator==(const Ptr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    Ptr& assign(T* p) {
        addRef(p);
        T* old = p_;
        p_ = p;
        release(old);
        return *this;
    }
    static void addRef(T* p) {
        if (p) ++p->refcount_;
    }
    static void release(T* p) {
        if (p && --p->refcount_ == 0) {
            p->releaseHook();
            delete p;
        }
    }

    T* p_ = nullptr;
};

}  // namespace kestiv
