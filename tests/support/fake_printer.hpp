// A receipt printer stand-in on loopback that records every connection's
// bytes and when it saw the connection close, or misbehaves on purpose.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calvezur::test {

// Every mode but readsAll and neverAccepts has a tiny receive buffer, so
// that a job of a few KiB cannot sit unread in it.
enum class PrinterMode {
    readsAll,            // reads until the bridge closes
    closesAtOnce,        // accepts, then closes without reading
    resetsDuringWrite,   // reads a little, then resets the connection
    neverReads,          // accepts and never reads
    neverAccepts,        // its accept queue is full, so a connect hangs
    readsPart,           // reads Pace::bytes, then no more
    readsSlowly,         // Pace::chunk bytes each Pace::interval, until the bridge closes
    readsAfterPause,     // nothing for Pace::pause, then all until the bridge closes
    readsAllThenCloses,  // reads Pace::bytes (and the bridge's end, if Pace::awaitEnd), closes
    readsAllThenResets,  // the same, acknowledges at once, resets after Pace::pause
    resetsAtOnce,        // accepts, waits Pace::pause, then resets without reading
    outOfPaper,          // nothing until Pace::pause after the printer started, then reads all
                         // until the bridge's end: its paper runs out, then is put back
    readsAllReporting,   // reads all, sending 4 status bytes each Pace::interval; after the
                         // bridge's end one more at once, and the rest for Pace::pause, then
                         // it closes
};

// How the modes that read by measure read.
struct Pace {
    std::size_t bytes = 0;
    std::size_t chunk = 0;
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds pause{0};
    // Waits for the bridge to end sending before closing or resetting: the bridge ends sending
    // before it waits for the printer, except on Linux without acknowledgement time-stamps,
    // where it does so only when it closes.
    bool awaitEnd = false;
};

class FakePrinter {
public:
    using Clock = std::chrono::steady_clock;

    struct Connection {
        std::string bytes;
        Clock::time_point acceptedAt;
        Clock::time_point closedAt;  // when the bridge's close was seen
        bool closed = false;         // the bridge's close, or its reset, was seen
        bool reset = false;          // the bridge reset the connection
        int fd = -1;                 // while the printer keeps the connection
    };

    // Listens on 127.0.0.1:`port` (0: any free port).
    explicit FakePrinter(PrinterMode mode, std::uint16_t port = 0, Pace pace = {});
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;
    ~FakePrinter();

    std::uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:port"

    std::vector<Connection> connections() const;
    // Waits until `count` connections have been seen closed by the bridge.
    bool waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until this printer has let go of connection `index` (closed its
    // socket), whatever it still did after the bridge's end.
    bool waitForDone(std::size_t index, std::chrono::milliseconds timeout) const;
    // The most connections that were open at one moment.
    int mostOpenAtOnce() const;
    // neverReads mode only: takes what has arrived on connection `index`
    // without waiting, and tells whether the bridge's close is already there.
    bool closedNow(std::size_t index);
    // For a mode that stops reading: takes what arrives on connection `index`
    // until the bridge's close or reset, or `timeout`; true if it came.
    bool drainUntilClosed(std::size_t index, std::chrono::milliseconds timeout);
    // What this printer's TCP has taken of connection `index` so far: the
    // bytes read and those waiting in its receive buffer. Taken when the
    // bridge answers, it is all that may ever reach the printer of that job.
    std::size_t takenNow(std::size_t index);

private:
    enum class Read { some, nothing, ended };

    void acceptLoop();
    void serveConnection(int fd, std::size_t index);
    // One read of at most `most` bytes that does not wait, into connection
    // `index`, noting the bridge's close or reset. Called with lock_ held, so
    // that reads from the test's thread and the connection's keep their order.
    Read readNow(int fd, std::size_t index, std::size_t most);
    // Reads into connection `index` until it holds `total` bytes or the
    // bridge's end; false once the bridge has closed or reset.
    bool readUpTo(int fd, std::size_t index, std::size_t total, std::size_t chunk);
    // readsAllReporting: talks while it reads and after, as a printer with
    // automatic status back does; a reset after the bridge's end is noted too.
    void readAndReport(int fd, std::size_t index);

    PrinterMode mode_;
    Pace pace_;
    Clock::time_point started_ = Clock::now();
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

// How the printer sees the bridge end the connection.
enum class Ending {
    orderly,   // its end after every byte, and no reset, though the printer talked
    reset,     // a reset: nothing of the job reaches the printer after the answer
    printers,  // the printer ended it first
};

// Expects the printer's first connection to have ended as `ending` says,
// within `patience`; after a reset, with no more of the job than the `taken`
// bytes its TCP held when the bridge answered.
void expectEnding(FakePrinter& printer, PrinterMode mode, Ending ending, std::size_t taken,
                  std::chrono::milliseconds patience);

}  // namespace calvezur::test
