// A receipt printer stand-in on loopback that records every connection's
// bytes and when it saw the connection close, or misbehaves on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

namespace calvezur::test {

enum class PrinterMode {
    readsAll,           // reads until the bridge closes
    closesAtOnce,       // accepts, then closes without reading
    resetsDuringWrite,  // reads a little, then resets the connection
    neverReads,         // accepts and never reads, with a tiny receive buffer
    neverAccepts,       // its accept queue is full, so a connect hangs
};

class FakePrinter {
public:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        std::string bytes;
        Clock::time_point acceptedAt;
        Clock::time_point closedAt;  // when the bridge's close was seen
        bool closed = false;
        int fd = -1;  // while the printer keeps the connection
    };

    // Listens on 127.0.0.1:`port` (0: any free port).
    explicit FakePrinter(PrinterMode mode, std::uint16_t port = 0);
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;
    ~FakePrinter();

    std::uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:port"

    std::vector<Connection> connections() const;
    // Waits until `count` connections have been seen closed by the bridge.
    bool waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const;
    // The most connections that were open at one moment.
    int mostOpenAtOnce() const;
    // neverReads mode only: takes what has arrived on connection `index`
    // without waiting, and tells whether the bridge's close is already there.
    bool closedNow(std::size_t index);

private:
    void acceptLoop();
    void serveConnection(int fd, std::size_t index);

    PrinterMode mode_;
    int listener_ = -1;
    int filler_ = -1;  // holds the one accept-queue slot in neverAccepts mode
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;

    mutable std::mutex lock_;  // guards connections_ (and their sockets), mostOpen_ and workers_
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    int mostOpen_ = 0;
};

// A loopback port on which nothing listens: a printer that is switched off.
std::uint16_t unusedPort();

}  // namespace calvezur::test
