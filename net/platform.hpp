// The socket calls of each platform (platform_posix.cpp, platform_windows.cpp)
// that the deadline-bounded ones in sockets.cpp are made of. None of them
// blocks: each wait ends by its deadline with asio::error::timed_out.
#pragma once

#include <cstddef>

#include "net/net.hpp"

namespace calvezur::net::socket {

// A non-blocking TCP socket that no child process inherits.
error_code open(Socket& opened);

// Starts a connect; would_block means it goes on, and waitConnected ends it.
error_code startConnect(Socket socket, const Endpoint& endpoint);
error_code waitConnected(Socket socket, Clock::time_point deadline);

// What the socket gives or takes now: would_block when that is nothing.
std::size_t receiveNow(Socket socket, char* data, std::size_t size, error_code& error);
std::size_t sendNow(Socket socket, const char* data, std::size_t size, error_code& error);

error_code waitReadable(Socket socket, Clock::time_point deadline);
error_code waitWritable(Socket socket, Clock::time_point deadline);

// A non-blocking listening socket that no child process inherits, bound with
// the one address option of the platform, and the port it got.
error_code openListener(const Endpoint& endpoint, Socket& opened, std::uint16_t& port);
// A connection waiting on the listener, as a non-blocking socket that no child
// process inherits: would_block when there is none (its client may have given
// up since the wait).
error_code acceptNow(Socket listener, Socket& accepted);

error_code openWake(Wake& opened);
void signal(const Wake& wake);
void closeWake(Wake& wake);
// Waits, with no time-out, until the listener has a connection waiting or
// `wake` has been signalled (operation_aborted).
error_code waitAcceptable(Socket listener, const Wake& wake);

}  // namespace calvezur::net::socket
