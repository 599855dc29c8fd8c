// What the entry point needs of the platform beyond the standard library.
#pragma once

namespace calvezur::app {

// Readies the process to serve: on Windows standard output is switched to
// binary so every line ends in a single line feed; on Linux the open-files
// limit is raised to its maximum so a burst of connections fits.
void prepareProcess();

}  // namespace calvezur::app
