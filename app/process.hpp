// What the entry point needs of the platform to ready the process: where
// Windows may take DLLs from, its console window and, on Linux, its
// open-files limit.
#pragma once

#include <boost/system/error_code.hpp>

namespace calvezur::app {

// Called first in main, before the bridge loads any DLL: on Windows, every DLL
// loaded from then on by name alone, by the bridge or by a Windows DLL on its
// behalf, comes from System32 only, never from the exe's own folder, the
// current folder or PATH. Says why not if Windows refuses. Linux has no such
// search, and nothing is done there.
boost::system::error_code restrictDllSearch();

// Readies the process to serve: on Windows standard output is switched to
// binary so every line ends in a single line feed, the console window is
// titled "Calvezur", and QuickEdit is turned off; on Linux the open-files
// limit is raised to its maximum so a burst of connections fits.
void prepareProcess();

// Windows' console input mode flags, named here so the rule below can be
// checked on any platform.
constexpr unsigned long quickEditModeFlag = 0x0040;  // ENABLE_QUICK_EDIT_MODE
constexpr unsigned long extendedFlagsFlag = 0x0080;  // ENABLE_EXTENDED_FLAGS

// The console input mode with QuickEdit off and all else as it was. With
// QuickEdit on, a click in the window starts a selection that blocks every
// write to the console, and with it each delivery, which writes its line
// while it holds the delivery lock. Windows reads the QuickEdit bit only when
// ENABLE_EXTENDED_FLAGS is set too.
constexpr unsigned long withoutQuickEdit(unsigned long mode) {
    return (mode | extendedFlagsFlag) & ~quickEditModeFlag;
}

}  // namespace calvezur::app
