/*
 * Implements the version step of both passes. The stream pass moves four bytes through the stream
 * and keeps its first failure in result_, after which every step returns FALSE. The reset pass
 * only hands back the default.
 */
#include "platform/com/PropExchange.h"

BOOL CStreamPropExchange::fail(HRESULT hr) {
    if (SUCCEEDED(result_)) result_ = hr;
    return FALSE;
}

BOOL CStreamPropExchange::ExchangeVersion(DWORD& version, DWORD defaultVersion, BOOL convert) {
    if (FAILED(result_)) return FALSE;
    BYTE bytes[4];
    ULONG moved = 0;
    if (!IsLoading()) {
        // Low byte first: 0x00010002 is written as 02 00 01 00, and loading reassembles it the
        // same way.
        for (int i = 0; i < 4; ++i) bytes[i] = BYTE(defaultVersion >> (8 * i));
        const HRESULT hr = stream_.Write(bytes, sizeof bytes, &moved);
        if (FAILED(hr)) return fail(hr);
        if (moved != sizeof bytes) return fail(E_FAIL);
        version = version_ = defaultVersion;
        return TRUE;
    }
    const HRESULT hr = stream_.Read(bytes, sizeof bytes, &moved);
    if (FAILED(hr)) return fail(hr);
    if (moved != sizeof bytes) return fail(E_FAIL);
    DWORD saved = 0;
    for (int i = 0; i < 4; ++i) saved |= DWORD(bytes[i]) << (8 * i);
    if (!convert && saved != defaultVersion) return fail(E_FAIL);
    version = version_ = saved;
    return TRUE;
}

BOOL CResetPropExchange::ExchangeVersion(DWORD& version, DWORD defaultVersion, BOOL) {
    version = version_ = defaultVersion;
    return TRUE;
}
