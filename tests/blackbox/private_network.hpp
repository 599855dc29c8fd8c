// A network namespace of the test process's own, holding only loopback.
#pragma once

namespace calvezur::blackbox {

// Moves this process, and every child it starts from now on, into a new
// network namespace and brings its loopback interface up (127.0.0.0/8 and,
// when IPv6 is on, ::1). The bridge's fixed port is then free whatever else
// runs on the machine, tests run side by side, and nothing a test sends can
// leave the namespace. Wine's server directories are made private too, so a
// bridge run under Wine gets its sockets in this namespace as well. Must run
// while the process has a single thread. Writes why to standard error and ends the process when it
// cannot.
void enterPrivateNetwork();

}  // namespace calvezur::blackbox
