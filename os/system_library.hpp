// Functions of Windows' own DLLs that are not among its KnownDLLs (bcrypt.dll,
// iphlpapi.dll), loaded at run time from System32 alone. Imported by name,
// such a DLL would be taken from the exe's own folder first, where anyone who
// can write there (a Downloads folder) could put one that runs inside the
// bridge; so none of them is in the import table. Windows only.
#pragma once

#include <string>

#include <boost/system/error_category.hpp>
#include <boost/system/result.hpp>

namespace calvezur::os {

// One DLL of System32, and the category of its failures: the Win32 error of
// the step that failed (loading it, or finding the function), told as
// "bcrypt.dll (System32): " and the system's message. Made once, as a static.
class SystemLibrary final : public boost::system::error_category {
public:
    explicit SystemLibrary(const char* file) : file_(file) {}

    const char* name() const noexcept override { return file_; }
    std::string message(int value) const override;

    // The function `symbol` of the DLL, which is loaded with its own
    // dependencies from System32 and stays loaded for the life of the process.
    boost::system::result<void (*)()> function(const char* symbol) const;

private:
    const char* file_;
};

// The same, as the function's own type.
template <class Function>
boost::system::result<Function> systemFunction(const SystemLibrary& library, const char* symbol) {
    const auto found = library.function(symbol);
    if (!found) {
        return found.error();
    }
    // From void(*)(), which GCC lets become any function pointer without a
    // warning.
    return reinterpret_cast<Function>(*found);
}

}  // namespace calvezur::os
