// CPropExchange: one pass of a control's property exchange with its saved form: loading from it,
// saving into it, or resetting the control to its defaults.
#pragma once

#include "platform/com/Interfaces.h"

// The pass a control's DoPropExchange is given: the control exchanges its version first, then each
// of its persistent properties. A step that fails fails the pass; later steps then do nothing.
class CPropExchange {
public:
    virtual ~CPropExchange() = default;
    CPropExchange(const CPropExchange&) = delete;
    CPropExchange& operator=(const CPropExchange&) = delete;

    // TRUE when the pass sets the control's state (loading, resetting).
    BOOL IsLoading() const { return loading_; }
    // The version exchanged: the saved form's (loading) or the control's own.
    DWORD GetVersion() const { return version_; }

    // Saving writes `defaultVersion`; loading reads the saved version, which must be
    // `defaultVersion` unless `convert` (the control then reads a form of another version);
    // resetting gives `defaultVersion`. `version` receives the version; FALSE when the step fails.
    virtual BOOL ExchangeVersion(DWORD& version, DWORD defaultVersion, BOOL convert) = 0;

protected:
    explicit CPropExchange(BOOL loading) : loading_(loading) {}

    DWORD version_ = 0;

private:
    BOOL loading_;
};

// A pass over a stream. The saved form is the version as four bytes, low byte first, followed by
// the properties; bytes after what the control reads (a later version's) are left unread.
class CStreamPropExchange : public CPropExchange {
public:
    // The stream must outlive the pass.
    CStreamPropExchange(IStream& stream, BOOL loading) : CPropExchange(loading), stream_(stream) {}

    BOOL ExchangeVersion(DWORD& version, DWORD defaultVersion, BOOL convert) override;

    // S_OK, or the first failure: the stream's own, or E_FAIL for a saved form that ends early or
    // holds what the control cannot take.
    HRESULT Result() const { return result_; }

private:
    BOOL fail(HRESULT hr);

    IStream& stream_;
    HRESULT result_ = S_OK;
};

// Resets the control: every step gives the default.
class CResetPropExchange : public CPropExchange {
public:
    CResetPropExchange() : CPropExchange(TRUE) {}

    BOOL ExchangeVersion(DWORD& version, DWORD defaultVersion, BOOL convert) override;
};
