// Secure random bytes from Windows' system-preferred generator.
#include "settings/settings.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <string>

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

// A Win32 error met while looking up BCryptGenRandom, named as such so the
// message says which step failed.
class LookupCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "bcrypt-lookup"; }
    std::string message(int value) const override {
        return "bcrypt.dll (System32): " + boost::system::system_category().message(value);
    }
};

const boost::system::error_category& lookupCategory() {
    static const LookupCategory category;
    return category;
}

using GenRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

struct GenRandomLookup {
    GenRandom function = nullptr;
    DWORD error = 0;  // GetLastError() when function is null
};

// bcrypt.dll is not one of Windows' KnownDLLs: imported by name, it would be
// taken from the exe's own folder first, where anyone who can write there (a
// Downloads folder) could put one that runs inside the bridge. So it is not
// in the import table, and is loaded here from System32 only, with its own
// dependencies. It stays loaded for the life of the process.
GenRandomLookup lookUpGenRandom() {
    const HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return {nullptr, ::GetLastError()};
    }
    const FARPROC address = ::GetProcAddress(module, "BCryptGenRandom");
    if (address == nullptr) {
        return {nullptr, ::GetLastError()};
    }
    // Through void(*)(), the type GCC lets any function pointer become
    // without a warning: FARPROC has no parameters of its own.
    return {reinterpret_cast<GenRandom>(reinterpret_cast<void (*)()>(address)), 0};
}

}  // namespace

boost::system::error_code systemRandom(std::span<std::byte> out) {
    if (out.size() > std::numeric_limits<ULONG>::max()) {
        return boost::system::errc::make_error_code(boost::system::errc::value_too_large);
    }
    // Looked up once, at the first draw; a static's initialisation is
    // thread-safe.
    static const GenRandomLookup genRandom = lookUpGenRandom();
    if (genRandom.function == nullptr) {
        return {static_cast<int>(genRandom.error), lookupCategory()};
    }
    const NTSTATUS status =
        genRandom.function(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                           static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        return {static_cast<int>(status), ntStatusCategory()};
    }
    return {};
}

}  // namespace calvezur
