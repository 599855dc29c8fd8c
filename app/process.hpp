// What the entry point needs of the platform to ready the process: its
// console window and, on Linux, its open-files limit.
#pragma once

namespace calvezur::app {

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
