// Secure random bytes from Windows' system-preferred generator.
#include "settings/settings.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <string>

#include "os/system_library.hpp"

namespace calvezur {
namespace {

// BCryptGenRandom fails with an NTSTATUS, not a Win32 error code. Its value is
// reported as such, in hexadecimal as Windows documents it, instead of being
// translated through ntdll into a Win32 code that may not match it.
class NtStatusCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "ntstatus"; }
    std::string message(int value) const override {
        char text[48];
        std::snprintf(text, sizeof text, "BCryptGenRandom: NTSTATUS 0x%08lX",
                      static_cast<unsigned long>(static_cast<ULONG>(value)));
        return text;
    }
};

const boost::system::error_category& ntStatusCategory() {
    static const NtStatusCategory category;
    return category;
}

using GenRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

// Looked up once, at the first draw; a static's initialisation is
// thread-safe. A failure to find it is told as "bcrypt.dll (System32): ...".
const boost::system::result<GenRandom>& genRandom() {
    static const os::SystemLibrary bcrypt("bcrypt.dll");
    static const auto found = os::systemFunction<GenRandom>(bcrypt, "BCryptGenRandom");
    return found;
}

}  // namespace

boost::system::error_code systemRandom(std::span<std::byte> out) {
    if (out.size() > std::numeric_limits<ULONG>::max()) {
        return boost::system::errc::make_error_code(boost::system::errc::value_too_large);
    }
    const auto& draw = genRandom();
    if (!draw) {
        return draw.error();
    }
    const NTSTATUS status =
        (*draw)(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()),
                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        return {static_cast<int>(status), ntStatusCategory()};
    }
    return {};
}

}  // namespace calvezur
