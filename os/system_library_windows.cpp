/*
 * Resolves a function from a DLL in System32; a failed load or lookup comes back as an error whose
 * category is the library object itself, so message() can name the DLL.
 */
#include "os/system_library.hpp"

#include <windows.h>

#include <boost/system/system_category.hpp>

namespace calvezur::os {

std::string SystemLibrary::message(int value) const {
    return std::string(file_) + " (System32): " + boost::system::system_category().message(value);
}

boost::system::result<void (*)()> SystemLibrary::function(const char* symbol) const {
    const HMODULE module = ::LoadLibraryExA(file_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        // The error_code keeps a pointer to this object as its category, so the object must
        // outlive every error it returns.
        return boost::system::error_code(static_cast<int>(::GetLastError()), *this);
    }
    const FARPROC address = ::GetProcAddress(module, symbol);
    if (address == nullptr) {
        return boost::system::error_code(static_cast<int>(::GetLastError()), *this);
    }
    // FARPROC has no parameters of its own; void(*)() is the neutral type.
    return reinterpret_cast<void (*)()>(address);
}

}  // namespace calvezur::os
