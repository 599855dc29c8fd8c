/*
 * Binds port 0 on loopback, so the system picks a free port, and serves on a thread until the
 * object is destroyed; a failed bind throws.
 */
#include "tests/support/test_server.hpp"

#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include "os/listener.hpp"

namespace calvezur::test {

Server::Server(http::Handler handler, http::Clock::duration readTimeout,
               http::Clock::duration writeTimeout)
    : settings_{std::move(handler), readTimeout, writeTimeout} {
    auto bound = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    if (!bound) {
        throw std::runtime_error("cannot bind a test server: " + bound.error().message());
    }
    // Read before the listener is moved into the thread below.
    port_ = bound->port();
    serving_ = std::jthread([this, listener = std::move(*bound)](std::stop_token stop) mutable {
        http::serve(std::move(listener), settings_, stop);
    });
}

}  // namespace calvezur::test
