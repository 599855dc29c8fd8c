// The few socket calls the printer link makes, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp). Every wait ends by its
// deadline with asio::error::timed_out.
#pragma once

#include <cstddef>

#include "net/net.hpp"

namespace calvezur::net::socket {

using Socket = TcpLink::Socket;

// A non-blocking TCP socket that no child process inherits.
error_code open(Socket& opened);

// Starts a connect; would_block means it goes on, and waitConnected ends it.
error_code startConnect(Socket socket, const tcp::endpoint& endpoint);
error_code waitConnected(Socket socket, Clock::time_point deadline);

// Sends what the socket takes now: would_block when it takes nothing.
std::size_t sendSome(Socket socket, std::string_view data, error_code& error);
error_code waitWritable(Socket socket, Clock::time_point deadline);

void close(Socket socket);

}  // namespace calvezur::net::socket
