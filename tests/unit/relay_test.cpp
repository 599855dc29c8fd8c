/*
 * Tests how a print job is judged, written to the printer over TCP and answered. A test starts a
 * FakePrinter with a chosen behaviour, points a Relay or a BridgeOverHttp at its address, and
 * compares the outcome with the bytes the printer got, the recorded ids and the console lines.
 * Lock, sent ids and console belong to the fixture, so an id can be used again in the next case
 * without counting as a duplicate. Timing tests replace the dialer with watchedDial, which records
 * how the write ended and when, to tell a slow write from a slow acknowledgement.
 */
#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "gate/gate.hpp"
#include "os/dial.hpp"
#include "relay/relay.hpp"
#include "tests/support/fake_printer.hpp"
#include "tests/support/make_request.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/test_server.hpp"

namespace calvezur {
namespace {

using namespace std::chrono_literals;
using test::FakePrinter;
using test::PrinterMode;
using test::Ending;

const std::string prefix(BridgeSettings::jobPrefix);
const std::string suffix(BridgeSettings::jobSuffix);

// Builds a valid job of exactly `size` bytes by filling the space between prefix and suffix. The
// size must cover at least those two: the subtraction is unsigned, so a smaller one would wrap to
// a huge count.
std::string job(std::size_t size, char fill = 'x') {
    std::string body = prefix + std::string(size - prefix.size() - suffix.size(), fill) + suffix;
    return body;
}

// The delivery lines, captured in a temporary file instead of standard output.
class Console {
public:
    Console() : file_(std::tmpfile()) {}
    ~Console() { std::fclose(file_); }
    std::FILE* file() const { return file_; }
    // Returns what was written since the start, not since the last call, so a test can call it
    // more than once. The file is read and written through one stream, so the flush and the seeks
    // are needed when the direction changes.
    std::vector<std::string> lines() const {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> result;
        std::string line;
        // The character stays an int until it has been compared, because as a char the byte 0xFF
        // could be taken for EOF.
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            line += static_cast<char>(c);
            if (c == '\n') {
                // The line feed stays in the stored line, so the expected texts have to end with
                // one as well.
                result.push_back(line);
                line.clear();
            }
        }
        EXPECT_TRUE(line.empty()) << "a line without its line feed: " << line;
        // Goes back to the end so that the next delivery adds its line after the earlier ones.
        std::fseek(file_, 0, SEEK_END);
        return result;
    }

private:
    std::FILE* file_;
};

// Matches the whole line, line feed included, with a valid time of day: 23:59:59 passes and
// 24:00:00 does not. The id goes into the expression unescaped, so a caller may pass a pattern, as
// the concurrent test does with "job-[0-9]".
bool isSentLine(const std::string& line, const std::string& id) {
    return std::regex_match(line, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] Enviado " +
                                             id + " - verifica el papel\\.\n"));
}
const std::string noConnectionLine = "Sin conexion. Revisa la Jaltech y el cable.\n";
const std::string uncertainLine = "Envio incierto. Verifica el papel.\n";

// Holds the state that deliveries share. Calls on one Relay compete for the same lock and see the
// same sent ids, which the duplicate and concurrency tests depend on.
struct Relay {
    std::mutex sentJobsLock;
    SentJobs sentJobs;
    // Declared before the printer link, which keeps the raw FILE pointer from it; the file closes
    // when the Relay goes away.
    Console console;
    PrinterLink printer;

    explicit Relay(std::string address) {
        printer.printerAddress = std::move(address);
        // Short limits keep the failing cases quick. Tests that measure time set their own write
        // or close limit after construction.
        printer.dialTimeout = 300ms;
        printer.writeTimeout = 300ms;
        printer.console = console.file();
    }
    DeliveryOutcome deliver(const std::string& id, const std::string& body) {
        return deliverJob({id, body}, sentJobsLock, sentJobs, printer);
    }
};

// --- Admission -----------------------------------------------------------

struct AdmissionCase {
    const char* name;
    std::string path;
    // An empty list sends no header at all, which is a different case from a list with one empty
    // string.
    std::vector<std::string> jobIds;  // one X-Job header each
    std::string body;
    // When set, the read of the body ends with this error, and the row leaves the body empty.
    boost::system::error_code readError;
    bool admitted;
};

// The boundaries come in pairs: 65536 bytes pass and a body over the limit fails, 90 characters
// pass and 91 fail. With two ids the first decides, whichever of them is valid. The overlap row
// gives its length, 6, because the literal ends in a zero byte, where a plain conversion from a C
// string would stop after 5.
const std::vector<AdmissionCase>& admissionCases() {
    // clang-format off
    static const std::vector<AdmissionCase> cases = {
        {"shortest job", "/imprimir", {"a"}, prefix + suffix, {}, true},
        {"job at the size limit", "/imprimir", {"big"}, job(65536), {}, true},
        {"job over the size limit", "/imprimir", {"big"}, {}, boost::beast::http::error::body_limit, false},
        {"body that failed to arrive", "/imprimir", {"slow"}, {}, boost::asio::error::timed_out, false},
        {"empty body", "/imprimir", {"a"}, "", {}, false},
        {"prefix and suffix overlapping", "/imprimir", {"a"}, std::string("\x1b\x40\x1b\x42\x56\x00", 6), {}, false},
        {"line feed after the cut", "/imprimir", {"a"}, prefix + "x" + suffix + "\n", {}, false},
        {"wrong prefix", "/imprimir", {"a"}, "\x1b\x40\x1b\x43" + suffix, {}, false},
        {"prefix only", "/imprimir", {"a"}, prefix, {}, false},
        {"90-character id", "/imprimir", {std::string(90, 'a')}, job(7), {}, true},
        {"91-character id", "/imprimir", {std::string(91, 'a')}, job(7), {}, false},
        {"hyphens only", "/imprimir", {"---"}, job(7), {}, true},
        {"missing id", "/imprimir", {}, job(7), {}, false},
        {"empty id", "/imprimir", {""}, job(7), {}, false},
        {"blank id", "/imprimir", {"   "}, job(7), {}, false},
        {"capital letter", "/imprimir", {"Abc"}, job(7), {}, false},
        {"underscore", "/imprimir", {"a_b"}, job(7), {}, false},
        {"inner blank", "/imprimir", {"a b"}, job(7), {}, false},
        {"blanks around the id", "/imprimir", {" \tab-1 "}, job(7), {}, true},
        {"first of two ids", "/imprimir", {"ok-1", "Not Valid"}, job(7), {}, true},
        {"second of two ids ignored", "/imprimir", {"Not Valid", "ok-1"}, job(7), {}, false},
        {"trailing slash", "/imprimir/", {"a"}, job(7), {}, false},
        {"capitals", "/IMPRIMIR", {"a"}, job(7), {}, false},
        {"status path with slash", "/estado/", {"a"}, job(7), {}, false},
        {"root", "/", {"a"}, job(7), {}, false},
    };
    // clang-format on
    return cases;
}

TEST(Admission, JudgesPathIdAndEnvelope) {
    for (const AdmissionCase& c : admissionCases()) {
        SCOPED_TRACE(c.name);
        // A fresh printer and relay for each row keep the results apart: many rows use the id "a",
        // which a shared list of sent ids would turn into a duplicate.
        FakePrinter printer(PrinterMode::readsAll);
        Relay relay(printer.address());
        std::vector<std::pair<std::string, std::string>> headers;
        for (const std::string& id : c.jobIds) headers.emplace_back("X-Job", id);
        auto made = test::makeRequest({"POST", "", c.path, headers, {c.body, c.readError}});
        http::Response response;
        admitJob(made.request, response, relay.sentJobsLock, relay.sentJobs, relay.printer);

        // Holds for the rejected rows too, so a wrong path or id still has its body read before
        // the 400.
        EXPECT_EQ(made.bodyLimits, std::vector<std::size_t>{BridgeSettings::maxJobBytes})
            << "the body is read once, with the job's limit, before anything is judged";
        EXPECT_TRUE(response.headers.empty());
        if (c.admitted) {
            EXPECT_EQ(response.status, 204u);
            // Stops the test here if the connection never closes, since the next line needs a
            // first connection to look at.
            ASSERT_TRUE(printer.waitForClosed(1, 2s));
            // The printer gets the body byte for byte, with prefix and suffix still on it.
            EXPECT_EQ(printer.connections().at(0).bytes, c.body);
            EXPECT_EQ(relay.sentJobs.size(), 1u);
            EXPECT_EQ(relay.console.lines().size(), 1u);
        } else {
            EXPECT_EQ(response.status, 400u);
            // A rejected job must leave no trace: no connection, no recorded id that would block a
            // corrected retry, and no console line.
            EXPECT_TRUE(printer.connections().empty());
            EXPECT_TRUE(relay.sentJobs.empty());
            EXPECT_TRUE(relay.console.lines().empty());
        }
    }
}

// --- Delivery ------------------------------------------------------------

TEST(Delivery, SentOnceThenDuplicate) {
    FakePrinter printer(PrinterMode::readsAll);
    Relay relay(printer.address());
    const std::string body = job(300, 'q');

    EXPECT_EQ(relay.deliver("abc-42", body), DeliveryOutcome::sent);
    // The same id is refused from the record alone. The checks below find one connection and one
    // console line, so a duplicate neither dials nor prints a message.
    EXPECT_EQ(relay.deliver("abc-42", body), DeliveryOutcome::duplicate);

    ASSERT_TRUE(printer.waitForClosed(1, 2s));
    ASSERT_EQ(printer.connections().size(), 1u);
    EXPECT_EQ(printer.connections()[0].bytes, body);
    const auto lines = relay.console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isSentLine(lines[0], "abc-42")) << lines[0];
}

// Without a connection no byte can have reached the paper, so the id must stay unspent and the
// same job may be sent again.
TEST(Delivery, PrinterDownThenBackPrintsTheSameId) {
    // Nothing listens on this port at first; the printer started further down takes the same one,
    // so the relay's address stays right.
    const auto port = test::unusedPort();
    Relay relay("127.0.0.1:" + std::to_string(port));
    const std::string body = job(20);

    EXPECT_EQ(relay.deliver("t-1", body), DeliveryOutcome::noConnection);
    EXPECT_FALSE(relay.sentJobs.contains("t-1"));

    FakePrinter printer(PrinterMode::readsAll, port);
    EXPECT_EQ(relay.deliver("t-1", body), DeliveryOutcome::sent);
    ASSERT_TRUE(printer.waitForClosed(1, 2s));
    EXPECT_EQ(printer.connections().at(0).bytes, body);

    const auto lines = relay.console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], noConnectionLine);
    EXPECT_TRUE(isSentLine(lines[1], "t-1")) << lines[1];
}

TEST(Delivery, PrinterThatNeverAcceptsIsNoConnection) {
    FakePrinter printer(PrinterMode::neverAccepts);
    Relay relay(printer.address());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.deliver("hang", job(7)), DeliveryOutcome::noConnection);
    // The lower bound shows that the dial waited out its 300 ms, and that the outcome did not come
    // from a connection refused at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, relay.printer.dialTimeout);
    EXPECT_FALSE(relay.sentJobs.contains("hang"));
    EXPECT_EQ(relay.console.lines(), std::vector<std::string>{noConnectionLine});
}

// A write that cannot finish leaves the id spent: the ticket may have printed.
TEST(Delivery, FailedWriteIsUncertainAndNeverRetried) {
    struct Case {
        const char* name;
        PrinterMode mode;
    };
    for (const Case& c : {Case{"printer stops taking data", PrinterMode::neverReads},
                          Case{"printer resets the connection", PrinterMode::resetsDuringWrite},
                          Case{"printer closes at once", PrinterMode::closesAtOnce}}) {
        SCOPED_TRACE(c.name);
        FakePrinter printer(c.mode);
        Relay relay(printer.address());
        // The largest job admitted, so that the write itself meets the trouble. A small one could
        // fit whole in the socket buffers.
        const std::string body = job(65536);

        EXPECT_EQ(relay.deliver("big-1", body), DeliveryOutcome::uncertain);
        EXPECT_TRUE(relay.sentJobs.contains("big-1"));
        // Even after an uncertain outcome the second call must not dial, because a second copy of
        // the ticket could come out. The connection count and the single console line below
        // confirm it.
        EXPECT_EQ(relay.deliver("big-1", body), DeliveryOutcome::duplicate);

        ASSERT_EQ(printer.connections().size(), 1u);
        if (c.mode == PrinterMode::neverReads) {
            printer.closedNow(0);
            // A shorter count proves that the data really backed up, and that the outcome did not
            // come from some other failure after a whole write.
            EXPECT_LT(printer.connections()[0].bytes.size(), body.size())
                << "the write never stalled";
        }
        EXPECT_EQ(relay.console.lines(), std::vector<std::string>{uncertainLine});
    }
}

// What a delivery's write did, and when it returned.
struct WriteSeen {
    // Filled in by WatchedConnection::write, and meaningful only after a delivery has got as far
    // as writing.
    PrinterWrite result;
    std::chrono::steady_clock::time_point endedAt;
};

// The printer over TCP, as the bridge has it, with its write watched.
class WatchedConnection final : public PrinterConnection {
public:
    // Takes over the real connection but only refers to the record, which must outlive both this
    // object and the dialer that made it.
    WatchedConnection(std::unique_ptr<PrinterConnection> inner, WriteSeen& seen)
        : inner_(std::move(inner)), seen_(seen) {}
    PrinterWrite write(std::string_view bytes,
                       std::chrono::steady_clock::time_point deadline) override {
        seen_.result = inner_->write(bytes, deadline);
        // Taken after the inner write returns, so it includes the time spent waiting for room in
        // the buffers but not the wait for the acknowledgement, which is a separate call.
        seen_.endedAt = std::chrono::steady_clock::now();
        return seen_.result;
    }
    boost::system::error_code awaitAcknowledged(
        std::chrono::steady_clock::time_point deadline) override {
        return inner_->awaitAcknowledged(deadline);
    }
    void closeInOrder(std::chrono::steady_clock::time_point deadline) override {
        inner_->closeInOrder(deadline);
    }
    void closeAbortively() override { inner_->closeAbortively(); }

private:
    std::unique_ptr<PrinterConnection> inner_;
    WriteSeen& seen_;
};

// Dials as the bridge does, with this computer's send buffer set to
// `sendBuffer` bytes when it is not 0 (Linux doubles it, and counts each
// segment's bookkeeping against it), and the write watched.
PrinterDialer watchedDial(WriteSeen& seen, int sendBuffer = 0) {
    // The record is captured by reference so that the test can read it afterwards; the buffer size
    // is copied because the dialer is called after this function has returned.
    return
        [&seen, sendBuffer](std::string_view address, std::chrono::steady_clock::duration timeout)
            -> boost::system::result<std::unique_ptr<PrinterConnection>> {
            const auto endpoint = os::parseIpv4Endpoint(address);
            // A bad address and a failed dial are passed on as errors, before any watched
            // connection exists, so the record stays untouched.
            if (!endpoint) return endpoint.error();
            auto socket = os::dial(*endpoint, timeout);
            if (!socket) return socket.error();
            if (sendBuffer != 0) {
                ::setsockopt(static_cast<int>(socket->native()), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                             sizeof sendBuffer);
            }
            // The socket moves into the TCP connection, the watcher takes that over, and the
            // pointer is turned into the base type that the dialer promises.
            return std::unique_ptr<PrinterConnection>(std::make_unique<WatchedConnection>(
                tcpPrinterConnection(std::move(*socket)), seen));
        };
}

// When the answer comes, against the one write deadline.
enum class When { any, atDeadline, atOnce };

// Sent means the printer's stack acknowledged every byte, within the one
// write deadline: a printer that stops taking data gets "uncertain" whatever
// the job's size, since a whole ticket fits in this computer's send buffer.
// Uncertain ends the connection with a reset, so what was still queued here
// never prints later, when the paper is back; sent ends it in order. Each row
// also checks that the id is spent.
TEST(Delivery, SentOnlyOnceThePrinterHasAcknowledgedEveryByte) {
    struct Case {
        const char* name;
        PrinterMode mode;
        std::size_t size;
        // Sets the printer's rhythm. At 1 KiB every 40 ms, 8 KiB take about 320 ms, inside the 1 s
        // write limit, while 64 KiB need about 2560 ms and overrun it.
        test::Pace pace;
        DeliveryOutcome expected;
        Ending ending;
        When when = When::any;
    };
    using std::chrono::milliseconds;
    constexpr auto uncertain = DeliveryOutcome::uncertain;
    constexpr auto sent = DeliveryOutcome::sent;
    // clang-format off
    const Case cases[] = {
        {"never reads, 8 KiB", PrinterMode::neverReads, 8 * 1024, {}, uncertain, Ending::reset, When::atDeadline},
        {"never reads, 24 KiB", PrinterMode::neverReads, 24 * 1024, {}, uncertain, Ending::reset, When::atDeadline},
        {"never reads, 64 KiB", PrinterMode::neverReads, 65536, {}, uncertain, Ending::reset, When::atDeadline},
        {"reads half, then stops", PrinterMode::readsPart, 24 * 1024, {.bytes = 12 * 1024}, uncertain, Ending::reset, When::atDeadline},
        {"out of paper past the deadline, then reads all", PrinterMode::outOfPaper, 16 * 1024, {.pause = milliseconds(1750)}, uncertain, Ending::reset, When::atDeadline},
        {"reads slowly, done in time", PrinterMode::readsSlowly, 8 * 1024, {.chunk = 1024, .interval = milliseconds(40)}, sent, Ending::orderly},
        {"reads slowly, not done in time", PrinterMode::readsSlowly, 64 * 1024, {.chunk = 1024, .interval = milliseconds(40)}, uncertain, Ending::reset, When::atDeadline},
        {"reads nothing for a while, then all", PrinterMode::readsAfterPause, 24 * 1024, {.pause = milliseconds(500)}, sent, Ending::orderly},
        {"reads all", PrinterMode::readsAll, 24 * 1024, {}, sent, Ending::orderly},
        {"reads all, sending its status every 100 ms", PrinterMode::readsAllReporting, 24 * 1024, {.interval = milliseconds(100), .pause = milliseconds(50)}, sent, Ending::orderly},
        {"reads all, then closes", PrinterMode::readsAllThenCloses, 24 * 1024, {.bytes = 24 * 1024}, sent, Ending::printers},
        {"reads all, then resets", PrinterMode::readsAllThenResets, 24 * 1024, {.bytes = 24 * 1024}, sent, Ending::printers},
        {"resets before reading", PrinterMode::resetsAtOnce, 24 * 1024, {}, uncertain, Ending::printers, When::atOnce},
        // The job fits in this computer's send buffer but not in the
        // printer's window, so the write is whole and the wait sees the reset.
        {"resets unread once the job is written", PrinterMode::resetsAtOnce, 6 * 1024, {.pause = milliseconds(100)}, uncertain, Ending::printers, When::atOnce},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrinter printer(c.mode, 0, c.pace);
        Relay relay(printer.address());
        // Longer than the Relay's usual 300 ms, so that the 500 ms pause and the slow 8 KiB row
        // can finish in time, while the 1750 ms without paper cannot.
        relay.printer.writeTimeout = 1s;
        WriteSeen written;
        relay.printer.dial = watchedDial(written);
        const std::string body = job(c.size);

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(relay.deliver("t-1", body), c.expected);
        const auto took = std::chrono::steady_clock::now() - started;
        // Read straight after the answer, before any slower check, because it stands for what the
        // printer's side had taken at that moment.
        const std::size_t taken = printer.takenNow(0);
        // With a limit of 1 s, atDeadline means from 1000 ms to just under 1500 ms, and atOnce
        // means under 500 ms. An early end matters as much as a late one: a reset must be noticed
        // without sitting out the deadline.
        switch (c.when) {
        case When::any: break;
        case When::atDeadline:
            EXPECT_GE(took, relay.printer.writeTimeout);
            EXPECT_LT(took, relay.printer.writeTimeout + 500ms);
            break;
        case When::atOnce: EXPECT_LT(took, relay.printer.writeTimeout / 2); break;
        }
        const auto lines = relay.console.lines();
        ASSERT_EQ(lines.size(), 1u);
        if (c.expected == DeliveryOutcome::sent) {
            EXPECT_TRUE(isSentLine(lines[0], "t-1")) << lines[0];
        } else {
            EXPECT_EQ(lines[0], uncertainLine);
        }
        EXPECT_EQ(relay.deliver("t-1", body), DeliveryOutcome::duplicate);
        // Picks the row that resets after 100 ms. A whole write there means that the uncertain
        // outcome came from the wait for the acknowledgement. The row that resets without a pause
        // is left out, as its write may break off partway.
        if (c.pace.pause > 0ms && c.mode == PrinterMode::resetsAtOnce) {
            EXPECT_EQ(written.result.bytes, body.size()) << "the write did not end whole";
        }

        ASSERT_EQ(printer.connections().size(), 1u);
        expectEnding(printer, c.mode, c.ending, taken, 5s);
        // Acknowledged is in the printer's receive buffer, not yet read by
        // it: a printer that ends the connection itself may still be reading.
        const auto readBy = std::chrono::steady_clock::now() + 2s;
        // Polls for up to 2 s, and only for sent jobs; an uncertain one is never expected to
        // arrive whole.
        while (c.expected == DeliveryOutcome::sent &&
               printer.connections()[0].bytes.size() < body.size() &&
               std::chrono::steady_clock::now() < readBy) {
            std::this_thread::sleep_for(5ms);
        }
        const std::string got = printer.connections()[0].bytes;
        // What arrived must be an unbroken beginning of the job. Nothing at all also counts, as an
        // empty string is a prefix of any other.
        EXPECT_TRUE(body.starts_with(got)) << "the printer got other bytes";
        if (c.expected == DeliveryOutcome::sent) {
            EXPECT_EQ(got.size(), body.size());
        } else if (c.ending == Ending::reset) {
            // After the bridge's own reset, a full count would mean that queued bytes still went
            // out after the uncertain answer.
            EXPECT_LT(got.size(), body.size());
        }
    }
}

// The acknowledgement wait has no deadline of its own: a printer that reads
// so slowly that the write ends only near the deadline, and would acknowledge
// the last byte after it, gets 502 at the deadline, not once it has
// acknowledged. Small buffers on both sides make the write really wait.
TEST(Delivery, TheAcknowledgementWaitEndsAtTheWritesDeadline) {
    // At 512 bytes every 50 ms, 16 KiB take 32 steps, about 1600 ms, so the printer cannot read
    // the whole job within the 1 s limit.
    FakePrinter printer(PrinterMode::readsSlowly, 0, {.chunk = 512, .interval = 50ms});
    Relay relay(printer.address());
    relay.printer.writeTimeout = 1s;
    WriteSeen written;
    // The small send buffer keeps the write from ending at once with the whole job queued on this
    // side.
    relay.printer.dial = watchedDial(written, 4096);
    const std::string body = job(16 * 1024);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.deliver("lento", body), DeliveryOutcome::uncertain);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::size_t taken = printer.takenNow(0);
    EXPECT_GE(took, relay.printer.writeTimeout);
    // The bound is tight on purpose. The write ends 500 ms in or later, so a wait with a fresh 1 s
    // limit of its own would return after 1500 ms at the earliest, well past the 1300 ms allowed
    // here.
    EXPECT_LT(took, relay.printer.writeTimeout + 300ms);
    // What makes the case: the write was whole, but only late, and the
    // printer's stack had not taken the job whole by the deadline.
    EXPECT_FALSE(written.result.error) << written.result.error.message();
    EXPECT_EQ(written.result.bytes, body.size());
    EXPECT_GE(written.endedAt - started, relay.printer.writeTimeout / 2)
        << "the write never waited";
    EXPECT_LT(taken, body.size());
    EXPECT_EQ(relay.console.lines(), std::vector<std::string>{uncertainLine});
}

// After a sent job the bridge waits for the printer's end while it drops
// what the printer sends, but a printer that talks on and never closes holds
// the close, and so the lock, only for the close's limit.
TEST(Delivery, APrinterThatTalksOnHoldsTheCloseForItsLimitOnly) {
    // The printer sends something every 2 ms and, with a pause of an hour, does not close during
    // the test.
    FakePrinter printer(PrinterMode::readsAllReporting, 0, {.interval = 2ms, .pause = 1h});
    Relay relay(printer.address());
    relay.printer.closeTimeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    // Running into the close limit does not change the outcome: the bytes were acknowledged before
    // the close began.
    EXPECT_EQ(relay.deliver("charla", job(2000)), DeliveryOutcome::sent);
    const auto took = std::chrono::steady_clock::now() - started;
    // The delivery returns only after the close, so the time taken shows the 200 ms limit being
    // used up and then respected.
    EXPECT_GE(took, relay.printer.closeTimeout);
    EXPECT_LT(took, relay.printer.closeTimeout + 300ms);
    EXPECT_EQ(printer.connections().at(0).bytes, job(2000));
}

// After an uncertain job the printer connection is gone, reset, before the
// next job dials: a printer out of paper holds one connection at most, and
// once its paper is back it prints the next job whole and of the first only
// what it had taken before the answer.
TEST(Delivery, ASecondJobAfterAnUncertainOneFindsThePrinterFree) {
    // The pause lies between the two write deadlines. The first job gives up at about 1 s, and the
    // second dials right after it and has until about 2 s, so paper that returns at 1.5 s is too
    // late for one and in time for the other.
    FakePrinter printer(PrinterMode::outOfPaper, 0, {.pause = 1500ms});
    Relay relay(printer.address());
    relay.printer.writeTimeout = 1s;
    // Different fill letters make a byte of one job visible if it lands in the other's connection.
    const std::string first = job(16 * 1024, 'a');
    const std::string second = job(16 * 1024, 'b');

    EXPECT_EQ(relay.deliver("primero", first), DeliveryOutcome::uncertain);
    // Must be read before the second delivery, because the count is later compared with the first
    // connection's final bytes to show that nothing was added.
    const std::size_t taken = printer.takenNow(0);
    EXPECT_EQ(relay.deliver("segundo", second), DeliveryOutcome::sent);

    EXPECT_EQ(printer.mostOpenAtOnce(), 1);
    // Waits until the printer is done with both connections, since bytes still being read would
    // make the comparisons below meaningless.
    ASSERT_TRUE(printer.waitForDone(0, 2s) && printer.waitForDone(1, 2s));
    const auto connections = printer.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].reset);
    EXPECT_EQ(connections[0].bytes.size(), taken) << "bytes reached the printer after the answer";
    EXPECT_LT(connections[0].bytes.size(), first.size());
    EXPECT_TRUE(first.starts_with(connections[0].bytes));
    EXPECT_EQ(connections[1].bytes, second);
    EXPECT_FALSE(connections[1].reset);
}

// Seven bytes fit in the receive buffer of the printer's stack, which acknowledges them although
// the printer never reads, so the job counts as sent. The close is then checked without waiting,
// as it must be over when deliver returns.
TEST(Delivery, ConnectionIsClosedWhenDeliveryReturns) {
    FakePrinter printer(PrinterMode::neverReads);
    Relay relay(printer.address());
    ASSERT_EQ(relay.deliver("closed-1", job(7)), DeliveryOutcome::sent);
    EXPECT_TRUE(printer.closedNow(0));
    EXPECT_EQ(printer.connections()[0].bytes, job(7));
}

TEST(Delivery, ConcurrentJobsReachThePrinterOneAtATime) {
    FakePrinter printer(PrinterMode::readsAll);
    Relay relay(printer.address());
    constexpr int jobs = 10;
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int i = 0; i < jobs; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        senders.emplace_back([&, i] {
            const std::string id = "job-" + std::to_string(i);
            if (relay.deliver(id, job(2000, static_cast<char>('a' + i))) == DeliveryOutcome::sent)
                ++sent;
        });
    }
    // The counter, the connections and the console are examined after every sender has finished.
    for (auto& sender : senders) sender.join();

    EXPECT_EQ(sent, jobs);
    ASSERT_TRUE(printer.waitForClosed(jobs, 2s));
    // The lock has to cover the whole delivery, close included; if it were released sooner, the
    // next job's connection could overlap this one.
    EXPECT_EQ(printer.mostOpenAtOnce(), 1);
    std::set<std::string> bodies;
    for (const auto& connection : printer.connections()) bodies.insert(connection.bytes);
    // Each job has its own fill letter, so job 3 is filled with 'd'. Mixed or cut jobs would give
    // a body that the search below does not find. The order of arrival is left open.
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(jobs)) << "one whole job per connection";
    for (int i = 0; i < jobs; ++i) {
        EXPECT_TRUE(bodies.contains(job(2000, static_cast<char>('a' + i))));
    }
    const auto lines = relay.console.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(jobs));
    for (const auto& line : lines) {
        EXPECT_TRUE(isSentLine(line, "job-[0-9]")) << line;
    }
}

// The check for a known id and its recording must happen under one hold of the lock; otherwise two
// threads could both find the id unused and print twice.
TEST(Delivery, ManyRequestsWithOneIdDeliverOnce) {
    FakePrinter printer(PrinterMode::readsAll);
    Relay relay(printer.address());
    std::atomic<int> sent{0}, duplicates{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 50; ++i) {
        senders.emplace_back([&] {
            const auto outcome = relay.deliver("same", job(100));
            if (outcome == DeliveryOutcome::sent) ++sent;
            if (outcome == DeliveryOutcome::duplicate) ++duplicates;
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(sent, 1);
    // Counting the duplicates as well catches a thread that got some third outcome, since 1 and 49
    // must add up to the 50 started.
    EXPECT_EQ(duplicates, 49);
    ASSERT_TRUE(printer.waitForClosed(1, 2s));
    EXPECT_EQ(printer.connections().size(), 1u);
}

// --- Through the HTTP layer ------------------------------------------------

// The bridge's handler served in-process; the server goes first, so no
// connection outlives what the handler holds.
struct BridgeOverHttp {
    // The members above the server must stay above it: its initializer uses the code, the lock,
    // the sent ids and the console, and members are built in the order they are declared.
    std::mutex sentJobsLock;
    SentJobs sentJobs;
    Console console;
    std::string code = "123456";
    test::Server server;

    explicit BridgeOverHttp(const std::string& printerAddress)
        : server(bridge(code, sentJobsLock, sentJobs, printerLink(printerAddress, console)), 2s,
                 5s) {}

    // Static because it runs while the server is being initialized, so it works from its arguments
    // alone.
    static PrinterLink printerLink(const std::string& address, const Console& console) {
        PrinterLink printer;
        printer.printerAddress = address;
        printer.dialTimeout = 300ms;
        printer.writeTimeout = 300ms;
        printer.console = console.file();
        return printer;
    }
    // Writes the request by hand, with the allowed origin and the matching code so that it gets as
    // far as the relay. The length is counted from the string, and joining strings keeps any zero
    // bytes in the body.
    std::string printRequest(const std::string& id, const std::string& body) const {
        return "POST /imprimir HTTP/1.1\r\nHost: 127.0.0.1:17853\r\nOrigin: " +
               std::string(BridgeSettings::allowedOrigin) + "\r\nX-Calvezur: " + code +
               "\r\nX-Job: " + id + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
};

TEST(RelayOverHttp, ClientThatLeavesWhileWaitingStillGetsItsJobPrinted) {
    FakePrinter printer(PrinterMode::readsAll);
    BridgeOverHttp b(printer.address());
    const std::string body = job(500);
    {
        std::unique_lock held(b.sentJobsLock);  // another delivery is under way
        // Declared after the lock, so it is destroyed first: the connection closes while the job
        // is still held back.
        test::RawClient client(b.server.port());
        ASSERT_TRUE(client.send(b.printRequest("left-early", body)));
        std::this_thread::sleep_for(100ms);  // the job is now waiting for the lock
    }                                        // the client is gone before the lock is free
    ASSERT_TRUE(printer.waitForClosed(1, 3s));
    EXPECT_EQ(printer.connections()[0].bytes, body);

    // The 409 shows that the id was recorded for the first request although its client never read
    // an answer, so a client that tries again does not get a second ticket.
    const auto retry = test::exchange(b.server.port(), b.printRequest("left-early", body));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->status, 409u);
    const auto lines = b.console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isSentLine(lines[0], "left-early")) << lines[0];
}

TEST(RelayOverHttp, AnswerComesAfterThePrinterConnectionIsClosed) {
    FakePrinter printer(PrinterMode::neverReads);
    BridgeOverHttp b(printer.address());
    const auto reply = test::exchange(b.server.port(), b.printRequest("order-1", job(64)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204u);
    // Asked without waiting, with the reply already in hand, so a bridge that answered first and
    // closed afterwards could fail here.
    EXPECT_TRUE(printer.closedNow(0));
}

}  // namespace
}  // namespace calvezur
