#include "os/socket.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <boost/asio/error.hpp>

#include "os/native.hpp"

namespace calvezur::os {
namespace asio = boost::asio;

namespace {

// Tries `now` (what the socket gives or takes at once); while that is
// nothing, waits with `wait` until the socket is ready or `deadline` passes.
// A deadline already past fails before the first try, so a read or write
// that follows a passed deadline never moves a byte, whatever is ready.
template <class Now, class Wait>
Transfer whenReady(Clock::time_point deadline, Now now, Wait wait) {
    Transfer done;
    if (Clock::now() >= deadline) {
        done.error = asio::error::timed_out;
        return done;
    }
    for (;;) {
        done.bytes = now(done.error);
        if (done.error != asio::error::would_block) {
            return done;
        }
        if ((done.error = wait(deadline))) {
            return done;
        }
    }
}

// The pauses between two looks at what the peer has acknowledged: the first
// short, since on a local network an acknowledgement takes well under a
// millisecond, then growing by half each time, so a printer that takes
// seconds costs a look every few milliseconds and not a spin. Doubling from
// 50 us overshot a loopback acknowledgement enough to cost a third of the
// 64 KiB jobs per second (docs/architecture.md).
constexpr Clock::duration firstAckPause = std::chrono::microseconds(20);
constexpr Clock::duration longestAckPause = std::chrono::milliseconds(4);

}  // namespace

bool acknowledgementsVisible() {
    static const bool visible = native::acknowledgementsVisible();
    return visible;
}

Transfer Socket::readSome(char* data, std::size_t size, Clock::time_point deadline) {
    return whenReady(
        deadline, [&](error_code& error) { return native::receiveNow(native_, data, size, error); },
        [&](Clock::time_point until) { return native::waitReadable(native_, until); });
}

Transfer Socket::writeAll(std::string_view data, Clock::time_point deadline) {
    Transfer written;
    while (!written.error && written.bytes < data.size()) {
        const Transfer part = whenReady(
            deadline,
            [&](error_code& error) {
                return native::sendNow(native_, data.data() + written.bytes,
                                       data.size() - written.bytes, error);
            },
            [&](Clock::time_point until) { return native::waitWritable(native_, until); });
        written.bytes += part.bytes;
        written.error = part.error;
    }
    return written;
}

error_code Socket::awaitAcknowledged(Clock::time_point deadline) {
    if (!acknowledgementsVisible()) {
        return {};
    }
    native::AckWatch watch;
    if (const auto error = native::watchAcknowledgements(native_, watch)) {
        return error;
    }
    for (auto pause = firstAckPause;; pause = std::min(pause * 3 / 2, longestAckPause)) {
        error_code error;
        switch (native::acknowledged(native_, watch, error)) {
        case native::Acknowledged::all: return {};
        case native::Acknowledged::never: return error;
        case native::Acknowledged::notYet: break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return asio::error::timed_out;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    }
}

void Socket::closeGracefully(Clock::duration linger) {
    native::shutdownSend(native_);
    const auto until = Clock::now() + linger;
    std::array<char, 16 * 1024> scratch;  // only written into, never read
    while (!readSome(scratch.data(), scratch.size(), until).error) {
    }
    close();
}

void Socket::closeAbortively() {
    if (native_ != none) {
        native::resetOnClose(native_);
        close();
    }
}

void Socket::close() {
    if (native_ != none) {
        native::close(native_);
        native_ = none;
    }
}

}  // namespace calvezur::os
