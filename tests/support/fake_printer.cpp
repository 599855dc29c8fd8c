#include "tests/support/fake_printer.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace calvezur::test {
namespace {

// Small enough that a 64 KiB job cannot fit in the printer's buffers.
constexpr int tinyReceiveBuffer = 2048;
constexpr int smallSegment = 536;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

FakePrinter::FakePrinter(PrinterMode mode, std::uint16_t port, Pace pace)
    : mode_(mode), pace_(pace) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (mode_ != PrinterMode::readsAll && mode_ != PrinterMode::neverAccepts) {
        // Set on the listener so accepted sockets start with it.
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &tinyReceiveBuffer,
                     sizeof tinyReceiveBuffer);
        // On loopback the segment size is 64 KiB, and the bridge's send
        // buffer grows to ten segments: a 64 KiB job would vanish into it at
        // once. Small segments keep that buffer small, so the write is still
        // under way when the printer stops reading, resets or has closed.
        ::setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &smallSegment, sizeof smallSegment);
    }
    auto address = loopback(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("fake printer: cannot bind port " + std::to_string(port));
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (mode_ == PrinterMode::neverAccepts) {
        // Backlog 0 leaves one queue slot; the filler takes it, so every
        // further SYN is dropped and the bridge's connect hangs.
        ::listen(listener_, 0);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return;
    }
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePrinter::~FakePrinter() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
}

std::string FakePrinter::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<FakePrinter::Connection> FakePrinter::connections() const {
    std::lock_guard guard(lock_);
    return connections_;
}

bool FakePrinter::waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        std::size_t closed = 0;
        for (const auto& c : connections_) closed += c.closed ? 1 : 0;
        return closed >= count;
    });
}

bool FakePrinter::waitForDone(std::size_t index, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(
        guard, timeout, [&] { return connections_.size() > index && connections_[index].fd < 0; });
}

int FakePrinter::mostOpenAtOnce() const {
    std::lock_guard guard(lock_);
    return mostOpen_;
}

bool FakePrinter::closedNow(std::size_t index) {
    std::unique_lock guard(lock_);
    // The bridge may be done before this printer has even accepted.
    changed_.wait_for(guard, std::chrono::seconds(2), [&] { return connections_.size() > index; });
    Connection& connection = connections_.at(index);
    if (connection.fd < 0) return connection.closed && !connection.reset;
    Read read;
    while ((read = readNow(connection.fd, index, SIZE_MAX)) == Read::some) {
    }
    return read == Read::ended && !connection.reset;
}

bool FakePrinter::drainUntilClosed(std::size_t index, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return connections_.size() > index; });
    if (connections_.size() <= index) return false;
    for (;;) {
        const int fd = connections_[index].fd;
        if (fd < 0) return connections_[index].closed;
        const Read read = readNow(fd, index, SIZE_MAX);
        if (read == Read::ended) return connections_[index].closed;
        if (read == Read::some) continue;
        if (Clock::now() >= until) return false;
        guard.unlock();
        ::poll(nullptr, 0, 5);
        guard.lock();
    }
}

std::size_t FakePrinter::takenNow(std::size_t index) {
    std::lock_guard guard(lock_);
    const Connection& connection = connections_.at(index);
    int waiting = 0;
    if (connection.fd >= 0) ::ioctl(connection.fd, FIONREAD, &waiting);
    return connection.bytes.size() + static_cast<std::size_t>(std::max(waiting, 0));
}

FakePrinter::Read FakePrinter::readNow(int fd, std::size_t index, std::size_t most) {
    char room[4096];
    const ssize_t n = ::recv(fd, room, std::min(sizeof room, most), MSG_DONTWAIT);
    Connection& connection = connections_[index];
    if (n > 0) {
        connection.bytes.append(room, static_cast<std::size_t>(n));
        return Read::some;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::nothing;
    if (!connection.closed) {
        connection.closed = n == 0 || errno == ECONNRESET;
        connection.reset = n < 0 && errno == ECONNRESET;
        connection.closedAt = Clock::now();
        changed_.notify_all();
    }
    return Read::ended;
}

bool FakePrinter::readUpTo(int fd, std::size_t index, std::size_t total, std::size_t chunk) {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            const std::size_t have = connections_[index].bytes.size();
            if (have >= total) return true;
            if (connections_[index].closed) return false;
        }
        if (stopping_) return false;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        std::lock_guard guard(lock_);
        const std::size_t have = connections_[index].bytes.size();
        if (have < total && readNow(fd, index, std::min(chunk, total - have)) == Read::ended) {
            return false;
        }
    }
}

void FakePrinter::readAndReport(int fd, std::size_t index) {
    static constexpr char status[4] = {0x14, 0x00, 0x00, 0x0f};
    const auto report = [&] { ::send(fd, status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT); };
    auto nextReport = Clock::now() + pace_.interval;
    while (!stopping_) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextReport - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(wait.count(), 0))) > 0) {
            std::lock_guard guard(lock_);
            if (readNow(fd, index, SIZE_MAX) == Read::ended) break;
        }
        if (Clock::now() >= nextReport) {
            report();
            nextReport += pace_.interval;
        }
    }
    std::unique_lock guard(lock_);
    if (stopping_ || connections_[index].reset) return;
    guard.unlock();
    report();
    const auto until = Clock::now() + pace_.pause;
    for (nextReport = Clock::now() + pace_.interval; !stopping_ && Clock::now() < until;) {
        if (Clock::now() >= nextReport) {
            report();
            nextReport += pace_.interval;
        }
        ::poll(nullptr, 0, 1);
    }
    // After its end the bridge's reset shows only as the socket's error:
    // EPIPE once this side has seen the bridge's end, ECONNRESET before.
    int failure = 0;
    socklen_t length = sizeof failure;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    guard.lock();
    if (failure == EPIPE || failure == ECONNRESET) connections_[index].reset = true;
}

void FakePrinter::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard guard(lock_);
        // A connection counts as open until the bridge's close has arrived on
        // it, whether or not its worker has read that far yet.
        int open = 1;
        for (const auto& connection : connections_) {
            if (connection.fd < 0) continue;
            pollfd state{connection.fd, POLLRDHUP, 0};
            open += ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) ? 0 : 1;
        }
        mostOpen_ = std::max(mostOpen_, open);
        connections_.push_back({{}, Clock::now(), {}, false, false, fd});
        changed_.notify_all();
        const std::size_t index = connections_.size() - 1;
        workers_.emplace_back([this, fd, index] { serveConnection(fd, index); });
    }
}

void FakePrinter::serveConnection(int fd, std::size_t index) {
    const auto finish = [&] {
        std::lock_guard guard(lock_);
        if (!connections_[index].closed) connections_[index].closedAt = Clock::now();
        connections_[index].fd = -1;
        ::close(fd);
        changed_.notify_all();
    };
    const auto abort = [&] {
        const linger now{1, 0};  // close with RST, not FIN
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        finish();
    };
    // Sleeps, in slices, so that the printer's end is not held up.
    const auto idleUntil = [&](Clock::time_point until) {
        while (!stopping_ && Clock::now() < until) ::poll(nullptr, 0, 5);
    };
    const auto idle = [&](Clock::duration length) { idleUntil(Clock::now() + length); };
    switch (mode_) {
    case PrinterMode::closesAtOnce: finish(); return;
    case PrinterMode::resetsAtOnce:
        idle(pace_.pause);
        abort();
        return;
    case PrinterMode::neverReads:
        idle(std::chrono::hours(1));
        finish();
        return;
    case PrinterMode::readsPart:
        readUpTo(fd, index, pace_.bytes, SIZE_MAX);
        idle(std::chrono::hours(1));
        finish();
        return;
    case PrinterMode::readsSlowly:
        for (std::size_t total = pace_.chunk; readUpTo(fd, index, total, SIZE_MAX);
             total += pace_.chunk) {
            idle(pace_.interval);
        }
        finish();
        return;
    case PrinterMode::readsAllThenCloses:
    case PrinterMode::readsAllThenResets: {
        const bool sawEnd = !readUpTo(fd, index, pace_.bytes, SIZE_MAX);
        if (!sawEnd && pace_.awaitEnd) readUpTo(fd, index, SIZE_MAX, SIZE_MAX);
        if (mode_ == PrinterMode::readsAllThenCloses) {
            finish();
            return;
        }
        // Whatever acknowledgement the stack still holds back goes out now:
        // this printer has taken every byte, and said so, before it resets.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        idle(pace_.pause);
        abort();
        return;
    }
    case PrinterMode::readsAllReporting:
        readAndReport(fd, index);
        finish();
        return;
    case PrinterMode::readsAfterPause: idle(pace_.pause); break;
    case PrinterMode::outOfPaper: idleUntil(started_ + pace_.pause); break;
    case PrinterMode::readsAll:
    case PrinterMode::resetsDuringWrite:
    case PrinterMode::neverAccepts: break;
    }
    const std::size_t room = mode_ == PrinterMode::resetsDuringWrite ? 100 : SIZE_MAX;
    while (!stopping_) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        std::unique_lock guard(lock_);
        const Read read = readNow(fd, index, room);
        guard.unlock();
        if (read == Read::ended) break;
        if (read == Read::some && mode_ == PrinterMode::resetsDuringWrite) {
            abort();
            return;
        }
    }
    finish();
}

std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void expectEnding(FakePrinter& printer, PrinterMode mode, Ending ending, std::size_t taken,
                  std::chrono::milliseconds patience) {
    switch (ending) {
    case Ending::orderly:
        ASSERT_TRUE(printer.waitForDone(0, patience)) << "the printer connection was left open";
        EXPECT_TRUE(printer.connections()[0].closed) << "the printer never saw the end";
        EXPECT_FALSE(printer.connections()[0].reset) << "the close was a reset";
        break;
    case Ending::reset:
        // A printer whose paper comes back reads on by itself.
        if (mode == PrinterMode::outOfPaper || mode == PrinterMode::readsSlowly) {
            EXPECT_TRUE(printer.waitForClosed(1, patience));
        } else {
            EXPECT_TRUE(printer.drainUntilClosed(0, patience));
        }
        EXPECT_TRUE(printer.connections()[0].reset) << "no reset";
        EXPECT_EQ(printer.connections()[0].bytes.size(), taken)
            << "bytes reached the printer after the answer";
        break;
    case Ending::printers: break;
    }
}

}  // namespace calvezur::test
