#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "os/dial.hpp"
#include "os/listener.hpp"
#include "os/native.hpp"
#include "os/socket.hpp"
#include "tests/support/fake_printer.hpp"

#include <linux/net_tstamp.h>
#include <sys/socket.h>

namespace calvezur {
namespace {

using namespace std::chrono_literals;
using os::Clock;

// Two ends of one loopback connection, made with the module's own listener
// and dial.
struct Connected {
    os::Socket near;
    os::Socket far;
};

Connected connectedPair() {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    EXPECT_TRUE(listener) << listener.error().message();
    auto far = os::dial(os::Endpoint{{127, 0, 0, 1}, listener->port()}, 2s);
    EXPECT_TRUE(far) << far.error().message();
    auto near = listener->accept();
    EXPECT_TRUE(near) << near.error().message();
    return {std::move(*near), std::move(*far)};
}

enum class Wait { read, write };

// What the other end has done before the wait starts.
enum class Peer {
    sentFive,     // sent five bytes, which are there to read
    sentNothing,  // connected, sending and reading nothing
    ended,        // ended sending
};

struct WaitCase {
    const char* label;
    Wait wait;
    Peer peer;
    Clock::duration deadlineFromNow;  // zero or less: already past
    std::size_t size;                 // bytes asked for or given
    std::size_t bytes;                // bytes moved; for a write cut off, 0 means "fewer than size"
    boost::system::error_code error;
};

// Past 32 MiB, a peer that reads nothing has long filled both sides'
// buffers on loopback, so the write waits for room.
constexpr std::size_t moreThanBuffered = 32 * 1024 * 1024;

TEST(OsSocket, EachReadAndWriteEndsByItsDeadline) {
    const boost::system::error_code timedOut = boost::asio::error::timed_out;
    const WaitCase cases[] = {
        {"read, deadline already past, data already there", Wait::read, Peer::sentFive, 0s, 64, 0,
         timedOut},
        {"read, data already there", Wait::read, Peer::sentFive, 2s, 64, 5, {}},
        {"read, deadline reached during the wait", Wait::read, Peer::sentNothing, 50ms, 64, 0,
         timedOut},
        {"read, the peer ended sending", Wait::read, Peer::ended, 2s, 64, 0,
         boost::asio::error::eof},
        {"write, deadline already past, room to write", Wait::write, Peer::sentNothing, -1ms, 5, 0,
         timedOut},
        {"write, room to write", Wait::write, Peer::sentNothing, 2s, 5, 5, {}},
        {"write, deadline reached during the wait", Wait::write, Peer::sentNothing, 100ms,
         moreThanBuffered, 0, timedOut},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.label);
        Connected ends = connectedPair();
        if (c.peer == Peer::sentFive) {
            ASSERT_EQ(ends.far.writeAll("hello", Clock::now() + 2s).bytes, 5u);
        } else if (c.peer == Peer::ended) {
            ends.far.closeGracefully(0s);
        }
        const auto deadline = Clock::now() + c.deadlineFromNow;
        std::string buffer(c.size, 'x');
        const os::Transfer done = c.wait == Wait::read
                                      ? ends.near.readSome(buffer.data(), buffer.size(), deadline)
                                      : ends.near.writeAll(buffer, deadline);
        EXPECT_EQ(done.error, c.error) << done.error.message();
        if (c.size == moreThanBuffered) {
            EXPECT_LT(done.bytes, c.size);
        } else {
            EXPECT_EQ(done.bytes, c.bytes);
        }
        if (c.error == timedOut) {
            EXPECT_GE(Clock::now(), deadline) << "ended before its deadline";
        }
        if (c.peer == Peer::sentFive && c.bytes == 0) {
            // Still there for a read in time: the late read took nothing.
            const os::Transfer later =
                ends.near.readSome(buffer.data(), buffer.size(), Clock::now() + 2s);
            EXPECT_EQ(later.bytes, 5u);
        }
        if (c.wait == Wait::write && c.size == 5) {
            // The peer gets exactly what the write said it moved.
            std::string received(64, '\0');
            const os::Transfer got =
                ends.far.readSome(received.data(), received.size(), Clock::now() + 200ms);
            EXPECT_EQ(got.bytes, c.bytes);
        }
    }
}

// The wait for the printer's acknowledgement, on the kernel's time-stamps and
// with them refused (the polled fallback), against printers whose stacks
// acknowledge at once, late, never, or reset first. 24 KiB and 64 KiB are
// more than the stand-in printers' tiny receive window, so their last byte is
// acknowledged only once the printer reads; 24 KiB still fits in this side's
// send buffer, so the write ends at once even when nothing is read.
TEST(OsSocket, AwaitAcknowledgedEndsWithThePrintersAcknowledgement) {
    using test::PrinterMode;
    struct Case {
        const char* label;
        PrinterMode mode;
        std::size_t size;
        test::Pace pace;
        bool acknowledged;  // else an error before the deadline, or timed_out
        bool endsByDeadline;
        int writes = 1;  // the job written in this many equal parts
    };
    // clang-format off
    const Case cases[] = {
        {"early: 7 B, read at once", PrinterMode::readsAll, 7, {}, true, false},
        {"early: 64 KiB, read at once", PrinterMode::readsAll, 65536, {}, true, false},
        {"late: 64 KiB, read after 300 ms", PrinterMode::readsAfterPause, 65536, {.pause = 300ms}, true, false},
        {"never: 24 KiB, never read", PrinterMode::neverReads, 24 * 1024, {}, false, true},
        {"cut by a reset: 24 KiB, reset after a little", PrinterMode::resetsDuringWrite, 24 * 1024, {}, false, false},
        {"reset before reading: 24 KiB", PrinterMode::resetsAtOnce, 24 * 1024, {}, false, false},
        {"reset once all was read: 24 KiB", PrinterMode::readsAllThenResets, 24 * 1024, {.bytes = 24 * 1024}, true, false},
        {"early: 64 KiB in two writes", PrinterMode::readsAll, 65536, {}, true, false, 2},
        {"only the first of two writes: 48 KiB, 32 KiB read", PrinterMode::readsPart, 48 * 1024, {.bytes = 32 * 1024}, false, true, 2},
    };
    // clang-format on
    EXPECT_EQ(os::ackWatching(), os::AckWatching::signalled)
        << "this kernel gave the probe no acknowledgement time-stamp";
    for (const bool refused : {false, true}) {
        os::refuseAckSignals(refused);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (refused ? ", time-stamps refused" : ""));
            test::FakePrinter printer(c.mode, 0, c.pace);
            auto socket = os::dial(os::Endpoint{{127, 0, 0, 1}, printer.port()}, 2s);
            ASSERT_TRUE(socket) << socket.error().message();
            int armed = 0;
            socklen_t length = sizeof armed;
            ASSERT_EQ(::getsockopt(static_cast<int>(socket->native()), SOL_SOCKET, SO_TIMESTAMPING,
                                   &armed, &length),
                      0);
            EXPECT_EQ((armed & SOF_TIMESTAMPING_TX_ACK) != 0, !refused);

            const std::string job(c.size, 'j');
            const auto started = Clock::now();
            const auto deadline = started + 1s;
            std::size_t written = 0;
            for (int part = 0; part < c.writes; ++part) {
                const auto wrote = socket->writeAll(
                    std::string_view(job).substr(written, job.size() / c.writes), deadline);
                ASSERT_FALSE(wrote.error) << wrote.error.message();
                written += wrote.bytes;
                // Each write's end gets a time-stamp of its own: the wait
                // must take the last one's, not the first that comes.
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_EQ(written, job.size());
            const auto error = socket->awaitAcknowledged(written, deadline);
            const auto ended = Clock::now();

            if (c.acknowledged) {
                EXPECT_FALSE(error) << error.message();
                EXPECT_LT(ended, deadline);
            } else if (c.endsByDeadline) {
                EXPECT_EQ(error, boost::asio::error::timed_out) << error.message();
                // The polled wait gives up once a further look would end past
                // the deadline; on Linux a look takes microseconds.
                EXPECT_GE(ended, deadline - 1ms);
            } else {
                EXPECT_TRUE(error);
                EXPECT_NE(error, boost::asio::error::timed_out) << "the reset went unnoticed";
                EXPECT_LT(ended, deadline);
            }
            if (c.mode == PrinterMode::readsAfterPause) {
                // Not before the printer had read: its pause runs from its
                // accept, which follows the connect.
                EXPECT_GE(ended - started, c.pace.pause - 20ms);
            }
        }
    }
    os::refuseAckSignals(false);
}

// Reads on `socket` until its peer's end or 2 s: what came, and how it ended.
std::pair<std::string, boost::system::error_code> readToEnd(os::Socket& socket) {
    std::string got;
    char room[4096];
    const auto deadline = Clock::now() + 2s;
    for (;;) {
        const os::Transfer read = socket.readSome(room, sizeof room, deadline);
        got.append(room, read.bytes);
        if (read.error) return {got, read.error};
    }
}

// The two ways a printer connection ends. In order: what the peer sent and
// nobody read is dropped first, so the peer sees an end and no reset (an
// unread byte at the close makes Linux and Windows reset), after every byte
// written. Abortively: the peer sees a reset, and what was still queued to
// it when its buffer was full never comes.
TEST(OsSocket, ClosesInOrderOrAbortively) {
    struct Case {
        const char* label;
        bool abortively;
        std::size_t unread;  // bytes the far end sent that the near end never reads
        boost::system::error_code seen;
    };
    const Case cases[] = {
        {"in order", false, 0, boost::asio::error::eof},
        {"in order, with the peer's bytes unread", false, 4, boost::asio::error::eof},
        {"abortively", true, 0, boost::asio::error::connection_reset},
        {"abortively, with the peer's bytes unread", true, 4, boost::asio::error::connection_reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connected ends = connectedPair();
        ASSERT_EQ(ends.far.writeAll(std::string(c.unread, 's'), Clock::now() + 2s).bytes, c.unread);
        // More than both ends' buffers hold while the far end reads nothing.
        const std::string ticket(4 * 1024 * 1024, 't');
        const os::Transfer written = ends.near.writeAll(ticket, Clock::now() + 200ms);
        ASSERT_EQ(written.error, boost::asio::error::timed_out);
        if (c.abortively) {
            ends.near.closeAbortively();
        } else {
            ends.near.closeGracefully(100ms);
        }
        const auto [got, end] = readToEnd(ends.far);
        EXPECT_EQ(end, c.seen) << end.message();
        EXPECT_TRUE(ticket.starts_with(got));
        if (c.abortively) {
            EXPECT_LT(got.size(), written.bytes) << "the bytes still queued went out after all";
        } else {
            EXPECT_EQ(got.size(), written.bytes);
        }
    }
}

// Windows' TCP table as the system lays it out in memory: each address's
// bytes in network order, each port's two bytes in network order at the
// start of its field, whose other two bytes may hold anything.
std::uint32_t tableField(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t field = 0;
    std::memcpy(&field, bytes.data(), sizeof field);
    return field;
}

os::native::TcpTableRow tableRow(os::native::TcpTableState state, std::array<std::uint8_t, 4> local,
                                 std::uint16_t localPort, std::array<std::uint8_t, 4> remote,
                                 std::uint16_t remotePort, std::uint8_t junk = 0) {
    const auto port = [&](std::uint16_t value) {
        return tableField({static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value & 0xff), junk, junk});
    };
    return {static_cast<std::uint32_t>(state), tableField(local), port(localPort),
            tableField(remote), port(remotePort)};
}

TEST(OsTcpTable, FindsTheConnectionByBothEnds) {
    using os::native::Acknowledged;
    using State = os::native::TcpTableState;
    constexpr auto listen = static_cast<State>(2);
    constexpr auto established = static_cast<State>(5);
    constexpr auto finWait1 = static_cast<State>(6);
    constexpr auto lastAck = static_cast<State>(10);
    const std::array<std::uint8_t, 4> here{127, 0, 0, 1};
    const std::array<std::uint8_t, 4> printer{192, 168, 123, 100};
    const std::array<std::uint8_t, 4> elsewhere{192, 168, 123, 101};
    const std::array<std::uint8_t, 4> any{0, 0, 0, 0};
    // This delivery's connection: 127.0.0.1:50123 to 192.168.123.100:9100.
    const os::native::AckWatch watch{{here, 50123}, {printer, 9100}};
    struct Case {
        const char* label;
        std::vector<os::native::TcpTableRow> rows;
        Acknowledged expected;
    };
    // clang-format off
    const Case cases[] = {
        {"ours in FIN_WAIT2", {tableRow(State::finWait2, here, 50123, printer, 9100)}, Acknowledged::all},
        {"ours in TIME_WAIT", {tableRow(State::timeWait, here, 50123, printer, 9100)}, Acknowledged::all},
        {"ours in FIN_WAIT1", {tableRow(finWait1, here, 50123, printer, 9100)}, Acknowledged::notYet},
        {"ours still ESTABLISHED", {tableRow(established, here, 50123, printer, 9100)}, Acknowledged::notYet},
        {"ours in LAST_ACK", {tableRow(lastAck, here, 50123, printer, 9100)}, Acknowledged::notYet},
        {"ours CLOSED", {tableRow(State::closed, here, 50123, printer, 9100)}, Acknowledged::never},
        {"ours being deleted", {tableRow(State::deleteTcb, here, 50123, printer, 9100)}, Acknowledged::never},
        {"no rows", {}, Acknowledged::never},
        {"the last job's connection in TIME_WAIT before ours", {
            tableRow(State::timeWait, here, 50122, printer, 9100),
            tableRow(finWait1, here, 50123, printer, 9100)}, Acknowledged::notYet},
        {"only the last job's connection, gone from ours", {
            tableRow(State::timeWait, here, 50122, printer, 9100)}, Acknowledged::never},
        {"our port to another printer, acknowledged", {
            tableRow(State::finWait2, here, 50123, elsewhere, 9100),
            tableRow(finWait1, here, 50123, printer, 9100)}, Acknowledged::notYet},
        {"the same printer's other port", {
            tableRow(State::finWait2, here, 50123, printer, 9101)}, Acknowledged::never},
        {"another local address with our port", {
            tableRow(State::finWait2, any, 50123, printer, 9100)}, Acknowledged::never},
        {"a listener on our port", {
            tableRow(listen, any, 50123, any, 0),
            tableRow(State::finWait2, here, 50123, printer, 9100)}, Acknowledged::all},
        {"ports with bytes in their unused half", {
            tableRow(State::finWait2, here, 50123, printer, 9100, 0xa5)}, Acknowledged::all},
        {"ports with their bytes the other way round", {
            tableRow(State::finWait2, here, 0xcbc3, printer, 0x8c23)}, Acknowledged::never},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        boost::system::error_code error;
        EXPECT_EQ(os::native::acknowledgedByTable(c.rows, watch, error), c.expected);
        EXPECT_EQ(error == boost::asio::error::connection_reset, c.expected == Acknowledged::never);
    }
}

TEST(OsListener, AnInterruptEndsEveryAcceptAndPauseAfterIt) {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    ASSERT_TRUE(listener) << listener.error().message();
    // A connection waiting does not win over a stop.
    auto waiting = os::dial(os::Endpoint{{127, 0, 0, 1}, listener->port()}, 2s);
    ASSERT_TRUE(waiting);
    listener->interrupt();
    for (int i = 0; i < 2; ++i) {
        const auto accepted = listener->accept();
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error(), boost::asio::error::operation_aborted);
        const auto pausedAt = Clock::now();
        listener->pause(60s);
        EXPECT_LT(Clock::now() - pausedAt, 30s) << "the pause outlasted the interrupt";
    }
}

TEST(OsListener, APauseWithoutAnInterruptLastsItsLength) {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    ASSERT_TRUE(listener) << listener.error().message();
    const auto until = Clock::now() + 20ms;
    listener->pause(20ms);
    EXPECT_GE(Clock::now(), until);
}

TEST(OsDial, ReadsOnlyIpv4EndpointsAsTheBuildAcceptsThem) {
    struct Case {
        std::string_view text;
        std::optional<os::Endpoint> endpoint;
    };
    const Case cases[] = {
        {"192.168.123.100:9100", os::Endpoint{{192, 168, 123, 100}, 9100}},
        {"127.0.0.1:17853", os::Endpoint{{127, 0, 0, 1}, 17853}},
        {"0.0.0.0:1", os::Endpoint{{0, 0, 0, 0}, 1}},
        {"255.255.255.255:65535", os::Endpoint{{255, 255, 255, 255}, 65535}},
        {"256.0.0.1:9100", std::nullopt},
        {"1.2.3:9100", std::nullopt},
        {"1.2.3.4.5:9100", std::nullopt},
        {"01.2.3.4:9100", std::nullopt},
        {"1.2.3.4:09100", std::nullopt},
        {"1.2.3.4:0", std::nullopt},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1..3.4:80", std::nullopt},
        {"1:2:3:4:80", std::nullopt},
        {"1.2.3.4.80", std::nullopt},
        {"1.2:3.4:80", std::nullopt},
        {"+1.2.3.4:80", std::nullopt},
        {"1.2.3.4:80 ", std::nullopt},
        {"a.b.c.d:80", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto parsed = os::parseIpv4Endpoint(c.text);
        ASSERT_EQ(parsed.has_value(), c.endpoint.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->address, c.endpoint->address);
            EXPECT_EQ(parsed->port, c.endpoint->port);
        }
    }
}

}  // namespace
}  // namespace calvezur
