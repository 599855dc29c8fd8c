// What the bridge needs of the machine below HTTP and the relay: the
// listener, sockets read and written under deadlines, the TCP link to the
// printer, IPv4 endpoints, console lines and the local clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <array>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace calvezur::net {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// An IPv4 address, its bytes in the order they are written, and a port.
struct Endpoint {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
};

// "a.b.c.d:port", each number in decimal without leading zeros, the port not 0.
boost::system::result<Endpoint> parseIpv4Endpoint(std::string_view address);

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
void shutdownSend(Socket socket);
void close(Socket socket);

// What a stop request signals and the accept wait watches besides the
// listener (platform_*.cpp says what it is on each system).
struct Wake {
    Socket watched = noSocket;
    Socket signalled = noSocket;
};

}  // namespace socket

// The listening socket, used by the thread that serves it; interrupt() may be
// called from any thread as long as the listener lives.
class Listener {
public:
    // Opens, binds and listens with no option that would let another socket
    // share the address and port. Port 0 takes a free one.
    static boost::system::result<Listener> bind(const Endpoint& endpoint);

    Listener(Listener&& other) noexcept;
    ~Listener() { close(); }

    std::uint16_t port() const { return port_; }

    // Waits, with no time-out of its own, for the next connection and accepts
    // it as a non-blocking socket; operation_aborted once interrupt() has been
    // called, at once if it was called before.
    error_code accept(socket::Socket& accepted);

    // Ends the accept under way and every later one.
    void interrupt();

    void close();

private:
    Listener() = default;

    socket::Socket socket_ = socket::noSocket;
    socket::Wake wake_;
    std::uint16_t port_ = 0;
};

// One outgoing TCP connection, used from one thread.
class TcpLink {
public:
    TcpLink() = default;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;
    ~TcpLink() { close(); }

    // Connects within `timeout`; on failure the link is left closed.
    error_code connect(const Endpoint& endpoint, Clock::duration timeout);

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
