// Runs the HTTP layer in-process on a free loopback port.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/server.hpp"

namespace calvezur::test {

// Serves `handler` on 127.0.0.1 at a free port for the rest of the test
// process. serve() only returns when its listener fails, and connections
// outlive any one test, so the server and what it holds are never torn down:
// they stay reachable until the process exits.
std::uint16_t startServer(http::Handler handler, http::Clock::duration readTimeout,
                          http::Clock::duration writeTimeout);

}  // namespace calvezur::test
