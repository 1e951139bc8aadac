// Fuzzes RuntimeSettings::update with received settings records.
#include <array>
#include <cstdlib>
#include <cstring>

#include "overlay/RuntimeSettings.h"

using namespace kestiv;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    RuntimeSettings* settings = RuntimeSettings::instance();
    // A copy of the stored bytes, used to prove that a rejected record changes nothing.
    const auto before = settings->bytes();
    const bool accepted = settings->update(data, int(size));
    if (!accepted && settings->bytes() != before) abort();  // no partial update
    if (accepted) {
        // An accepted record must be exactly Size bytes and must be stored byte for byte.
        if (size != RuntimeSettings::Size || std::memcmp(settings->bytes().data(), data, size) != 0) abort();
        const u32 view = settings->partialViewLimit();
        // The ranges an accepted record keeps are: lateFetch 1 to 1024, pacing at most 300 s,
        // queue limit 2 to 6, and partial view NoLimit or 5 to 256.
        if (settings->lateFetch() < 1 || settings->lateFetch() > 1024) abort();
        if (settings->natRequestPacingSeconds() > 300 || settings->servingQueueLimit() < 2 ||
            settings->servingQueueLimit() > 6 || (view != RuntimeSettings::NoLimit && (view < 5 || view > 256)))
            abort();
    }
    RuntimeSettings::destroy();
    return 0;
}
