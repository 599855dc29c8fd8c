// Runs the HTTP layer in-process on a free loopback port.
#pragma once

#include <cstdint>
#include <thread>

#include "http/server.hpp"

namespace calvezur::test {

// A server on 127.0.0.1, stopped when it is destroyed. By then every
// connection it served has ended, so what the handler holds need only
// outlive the server; a client still connected then is served to the end of
// its request and closed.
class Server {
public:
    Server(http::Handler handler, http::Clock::duration readTimeout,
           http::Clock::duration writeTimeout);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }

private:
    http::ServerSettings settings_;
    std::uint16_t port_ = 0;
    std::jthread serving_;  // last: stopped and joined first
};

}  // namespace calvezur::test
