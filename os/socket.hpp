// A connected TCP socket, read and written with plain calls of the platform,
// each ended by its deadline: a connection needs its socket and nothing else,
// no event loop and no timer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

namespace calvezur::os {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How a read or a write ended: the bytes it moved, and why it stopped short,
// asio::error::timed_out once its deadline had passed.
struct Transfer {
    std::size_t bytes = 0;
    error_code error;
};

// An IPv4 address, its bytes in the order they are written, and a port.
struct Endpoint {
    std::array<std::uint8_t, 4> address{};
    std::uint16_t port = 0;
};

// The one owner of a socket of the platform (an int or a SOCKET), which it
// keeps in non-blocking mode and closes when it is destroyed. Used from one
// thread at a time.
class Socket {
public:
    using Native = std::uintptr_t;
    static constexpr Native none = ~Native{0};

    Socket() = default;
    explicit Socket(Native native) : native_(native) {}
    Socket(Socket&& other) noexcept : native_(std::exchange(other.native_, none)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, none);
        }
        return *this;
    }
    ~Socket() { close(); }

    Native native() const { return native_; }

    // Some bytes as soon as there are any; asio::error::eof once the peer has
    // ended sending and everything before was read.
    Transfer readSome(char* data, std::size_t size, Clock::time_point deadline);

    // All of `data`, unless an error comes first or `deadline` passes.
    Transfer writeAll(std::string_view data, Clock::time_point deadline);

    // Waits until the peer's TCP stack has acknowledged every byte written:
    // {} then; asio::error::timed_out once `deadline` has passed, or the
    // connection's error once it has ended with bytes unacknowledged. On
    // Windows it ends sending first (native_windows.cpp says why). Where the
    // system shows no acknowledgements (acknowledgementsVisible()), {} at once.
    // Nothing is read. Polled: at first every few tens of microseconds, the
    // pause growing to a few milliseconds (socket.cpp).
    error_code awaitAcknowledged(Clock::time_point deadline);

    // Ends sending, then reads and drops until `linger` has passed or the
    // peer has closed, so the close does not turn into a reset that destroys
    // the last bytes sent before the peer reads them. Then closes.
    void closeGracefully(Clock::duration linger);

    // Resets the connection, then closes: nothing still queued to send goes
    // out later, and the peer learns at once that the connection is gone.
    void closeAbortively();

    void close();

private:
    Native native_ = none;
};

// Whether this system lets awaitAcknowledged() see what the peer has
// acknowledged; looked at once, the first time it is asked.
bool acknowledgementsVisible();

}  // namespace calvezur::os
