// What the bridge needs of the machine below HTTP and the relay: the TCP link
// to the printer, IPv4 endpoints, console lines and the local clock.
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

// One outgoing TCP connection, used synchronously from one thread: a plain
// non-blocking socket of the platform, with each wait bounded by a deadline,
// so a delivery costs its socket and nothing else (no event loop, no timer).
class TcpLink {
public:
    TcpLink() = default;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;
    ~TcpLink() { close(); }

    // Connects within `timeout`; on failure the link is left closed.
    error_code connect(const tcp::endpoint& endpoint, Clock::duration timeout);

    struct Written {
        std::size_t bytes = 0;
        error_code error;
    };
    // Writes all of `data` unless an error occurs or `deadline` passes.
    Written write(std::string_view data, Clock::time_point deadline);

    void close();

    // A socket handle of either platform (an int or a SOCKET).
    using Socket = std::uintptr_t;
    static constexpr Socket noSocket = ~Socket{0};

private:
    Socket socket_ = noSocket;
};

// Writes one console line as a single write, then flushes, so a pipe or a
// console window shows it at once and lines from threads never interleave.
void writeLine(std::FILE* out, std::string_view line);

// The local wall-clock time.
std::tm localTime(std::time_t when);

}  // namespace calvezur::net
