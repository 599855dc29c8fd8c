// What the bridge needs of the machine below HTTP and the relay: sockets
// read and written under deadlines, the TCP link to the printer, IPv4
// endpoints, console lines and the local clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace calvezur::net {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using boost::asio::ip::tcp;

// "a.b.c.d:port" as an endpoint.
boost::system::result<tcp::endpoint> parseIpv4Endpoint(std::string_view address);

// Calls on a connected TCP socket of the platform (an int or a SOCKET) in
// non-blocking mode, each ended by its deadline with asio::error::timed_out,
// so a connection needs its socket and nothing else: no event loop, no timer.
namespace socket {

using Socket = std::uintptr_t;
constexpr Socket noSocket = ~Socket{0};

struct Transfer {
    std::size_t bytes = 0;
    error_code error;
};

// Some bytes as soon as there are any; asio::error::eof once the peer has
// ended sending and everything before was read.
Transfer readSome(Socket socket, char* data, std::size_t size, Clock::time_point deadline);
// Some bytes as soon as the socket takes any.
Transfer writeSome(Socket socket, const char* data, std::size_t size, Clock::time_point deadline);
// All of `data`, unless an error comes first or `deadline` passes.
Transfer writeAll(Socket socket, std::string_view data, Clock::time_point deadline);
// Makes an accepted socket non-blocking.
error_code makeNonBlocking(Socket socket);
void shutdownSend(Socket socket);
void close(Socket socket);

}  // namespace socket

// One outgoing TCP connection, used from one thread.
class TcpLink {
public:
    TcpLink() = default;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;
    ~TcpLink() { close(); }

    // Connects within `timeout`; on failure the link is left closed.
    error_code connect(const tcp::endpoint& endpoint, Clock::duration timeout);

    // Writes all of `data` unless an error occurs or `deadline` passes.
    socket::Transfer write(std::string_view data, Clock::time_point deadline);

    void close();

private:
    socket::Socket socket_ = socket::noSocket;
};

// Writes one console line as a single write, then flushes, so a pipe or a
// console window shows it at once and lines from threads never interleave.
void writeLine(std::FILE* out, std::string_view line);

// The local wall-clock time.
std::tm localTime(std::time_t when);

}  // namespace calvezur::net
