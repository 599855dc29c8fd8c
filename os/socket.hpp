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

    // Waits until the peer's TCP stack has acknowledged the `written` bytes
    // written since the connect: {} then; asio::error::timed_out once
    // `deadline` has passed, or the connection's error once it has ended with
    // bytes unacknowledged. Nothing is read. How it learns of the
    // acknowledgement is ackWatching()'s: woken by each time-stamp where the
    // socket was armed for them (dial() does that), else by looking in pauses
    // that grow from a few tens of microseconds to a few milliseconds, each at
    // least as long as the last look took, the last look made before
    // `deadline` (socket.cpp). It ends sending first where the looks allow it
    // (socket.cpp says why).
    // Where nothing shows acknowledgements, {} at once.
    error_code awaitAcknowledged(std::size_t written, Clock::time_point deadline);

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

// How awaitAcknowledged() learns what the peer has acknowledged on this
// system; probed once, the first time it is asked.
enum class AckWatching {
    signalled,      // each acknowledgement is signalled (Linux's time-stamps)
    polled,         // looked at in pauses, the one way there is (Windows' TCP table)
    polledInstead,  // looked at in pauses, since the system refused the signals (Linux: SIOCOUTQ)
    unseen,         // not at all: a job counts as sent once written
};
AckWatching ackWatching();

// A seam for the tests in this process: while refused, ackWatching() answers
// polledInstead where it would answer signalled, and dial() arms no socket,
// as on a kernel that refuses the time-stamps.
void refuseAckSignals(bool refused);

}  // namespace calvezur::os
