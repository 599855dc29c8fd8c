// Secure random bytes from Windows' system-preferred generator.
#include "settings/settings.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

namespace calvezur {

boost::system::error_code systemRandom(std::span<std::byte> out) {
    if (out.size() > std::numeric_limits<ULONG>::max()) {
        return boost::system::errc::make_error_code(boost::system::errc::value_too_large);
    }
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                              static_cast<ULONG>(out.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        return {static_cast<int>(::RtlNtStatusToDosError(status)),
                boost::system::system_category()};
    }
    return {};
}

}  // namespace calvezur
