/*
 * Runs a table of console input modes through app::withoutQuickEdit and expects the QuickEdit bit
 * cleared, the extended-flags bit set and the other bits as they were.
 */
#include <gtest/gtest.h>

#include "app/process.hpp"

namespace calvezur {
namespace {

struct ModeCase {
    const char* label;
    unsigned long before;
    unsigned long after;
};

// Windows' own input mode bits, besides the two the rule is about.
constexpr unsigned long processedInput = 0x0001;
constexpr unsigned long lineInput = 0x0002;
constexpr unsigned long echoInput = 0x0004;
constexpr unsigned long insertMode = 0x0020;
constexpr unsigned long windowsDefault = processedInput | lineInput | echoInput | insertMode |
                                         app::quickEditModeFlag | app::extendedFlagsFlag;

// Windows heeds a change to the QuickEdit bit when the extended-flags bit comes with it, so even a
// mode of 0 must come back with that bit set. The row with 0x10000 shows that a bit the code has
// no name for must survive too.
TEST(Console, TurnsQuickEditOffAndKeepsTheRest) {
    const ModeCase cases[] = {
        {"Windows' default console", windowsDefault,
         processedInput | lineInput | echoInput | insertMode | app::extendedFlagsFlag},
        {"QuickEdit on without extended flags", lineInput | app::quickEditModeFlag,
         lineInput | app::extendedFlagsFlag},
        {"already off", lineInput | app::extendedFlagsFlag, lineInput | app::extendedFlagsFlag},
        {"nothing set", 0, app::extendedFlagsFlag},
        {"unknown high bits kept", 0x10000ul | app::quickEditModeFlag,
         0x10000ul | app::extendedFlagsFlag},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(app::withoutQuickEdit(c.before), c.after);
    }
}

}  // namespace
}  // namespace calvezur
