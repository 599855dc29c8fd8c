#include "app/process.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace calvezur::app {

static_assert(quickEditModeFlag == ENABLE_QUICK_EDIT_MODE);
static_assert(extendedFlagsFlag == ENABLE_EXTENDED_FLAGS);

boost::system::error_code restrictDllSearch() {
    if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return {static_cast<int>(::GetLastError()), boost::system::system_category()};
    }
    return {};
}

void prepareProcess() {
    // In text mode the C runtime turns each "\n" into "\r\n". Binary mode
    // keeps the bytes as written, so the output is the same as on Linux,
    // whether it goes to a console window, a pipe or a file.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);

    // Staff find the window by this name in the taskbar.
    ::SetConsoleTitleW(L"Calvezur");

    // Only a console has a mode: standard input may be a pipe or closed (as
    // under Wine in the tests), and then there is nothing to change.
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input != nullptr && input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode)) {
        ::SetConsoleMode(input, static_cast<DWORD>(withoutQuickEdit(mode)));
    }
}

}  // namespace calvezur::app
