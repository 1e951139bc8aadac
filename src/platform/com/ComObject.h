// ComObject: IUnknown for a heap object that implements one interface.
#pragma once

#include <atomic>

#include "platform/com/Interfaces.h"

// Answers IUnknown and `Iid` (the interface `I`) with an atomic reference count; the last Release
// deletes the object. Objects start with no reference.
template <typename I, const IID& Iid>
class ComObject : public I {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == Iid) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

private:
    std::atomic<ULONG> refs_{0};
};
