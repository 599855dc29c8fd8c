#include "os/socket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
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

// The pauses between two looks at what the peer has acknowledged, where
// nothing signals it: the first short, since on a local network an
// acknowledgement takes well under a millisecond, then growing by half each
// time, so a printer that takes seconds costs a look every few milliseconds
// and not a spin. Doubling from 50 us overshot a loopback acknowledgement
// enough to cost a third of the 64 KiB jobs per second
// (docs/architecture.md). A pause is never shorter than the last look took,
// so looking (a whole TCP table under Wine) takes at most half the wait.
constexpr Clock::duration firstAckPause = std::chrono::microseconds(20);
constexpr Clock::duration longestAckPause = std::chrono::milliseconds(4);

std::atomic<bool> ackSignalsRefused{false};

}  // namespace

AckWatching ackWatching() {
    static const AckWatching probed = native::probeAckWatching();
    if (probed == AckWatching::signalled && ackSignalsRefused.load()) {
        return AckWatching::polledInstead;
    }
    return probed;
}

void refuseAckSignals(bool refused) {
    ackSignalsRefused.store(refused);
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

error_code Socket::awaitAcknowledged(std::size_t written, Clock::time_point deadline) {
    if (ackWatching() == AckWatching::unseen) {
        return {};
    }
    // The watch takes the connection's ends before sending ends: a printer
    // that closes as soon as it reads our end leaves no peer to name.
    native::AckWatch watch;
    if (const auto error = native::watchAcknowledgements(native_, written, watch)) {
        return error;
    }
    // Sending ends with the job where the looks allow it: the end goes out
    // behind the last byte, so the printer's own end comes back with its
    // acknowledgement and the orderly close after it waits for nothing more.
    // On Windows it is also the only sign of the acknowledgement, the
    // table's FIN_WAIT2. A connection the printer has already reset cannot
    // end sending; what it acknowledged before the reset decides.
    if (native::endsSendingBeforeTheLooks(watch)) {
        native::closeWrite(native_);
    }
    for (auto pause = firstAckPause;; pause = std::min(pause * 3 / 2, longestAckPause)) {
        const auto lookStarted = Clock::now();
        error_code error;
        switch (native::acknowledged(native_, watch, error)) {
        case native::Acknowledged::all: return {};
        case native::Acknowledged::never: return error;
        case native::Acknowledged::notYet: break;
        }
        if (watch.signalled) {
            if ((error = native::waitSignalled(native_, deadline))) {
                return error;
            }
            continue;
        }
        // The next look must end before the deadline, so it starts no later
        // than one look's length before it; with no room for that, the
        // answer is given now rather than a look late.
        const auto now = Clock::now();
        const auto look = now - lookStarted;
        const auto room = deadline - now - look;
        if (room <= Clock::duration::zero()) {
            return asio::error::timed_out;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(std::max(pause, look), room));
    }
}

void Socket::closeGracefully(Clock::duration linger) {
    native::closeWrite(native_);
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
