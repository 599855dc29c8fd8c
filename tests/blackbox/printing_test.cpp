// Print jobs end to end: from a request on the bridge's port, through the
// executable, to a fake printer on the build's loopback printer address, with
// the console lines the shop sees.
#include <charconv>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/blackbox/bridge_fixture.hpp"
#include "tests/support/fake_printer.hpp"

namespace calvezur::blackbox {
namespace {

using blackbox::PrintTo;  // found by argument lookup for the cases below

using test::FakePrinter;
using test::PrinterMode;
using test::Ending;

const std::string noConnectionLine = "Sin conexion. Revisa la Jaltech y el cable.\n";
const std::string uncertainLine = "Envio incierto. Verifica el papel.\n";

// A job of exactly `size` bytes whose middle runs through every byte value,
// so line feeds, NULs and high bytes all have to pass unchanged.
std::string jobBody(std::size_t size, unsigned salt = 0) {
    const std::string prefix("\x1b\x40\x1b\x42", 4);
    const std::string suffix("\x1d\x56\x00", 3);
    std::string body = prefix;
    for (std::size_t i = 0; body.size() + suffix.size() < size; ++i) {
        body += static_cast<char>((i + salt) % 256);
    }
    return body + suffix;
}

// Long bodies are summarised so a failure does not print 64 KiB.
std::string sameBytes(const std::string& got, const std::string& sent) {
    if (got == sent) return "";
    std::size_t at = 0;
    while (at < got.size() && at < sent.size() && got[at] == sent[at]) ++at;
    return "printer got " + std::to_string(got.size()) + " bytes of " +
           std::to_string(sent.size()) + ", first difference at byte " + std::to_string(at);
}

class Printing : public RunningBridge {
protected:
    void SetUp() override {
        RunningBridge::SetUp();
        if (HasFatalFailure()) return;
        // The banner names where this build prints; only a loopback printer
        // can be faked, and no job may leave the machine.
        const std::string prefix = "CALVEZUR - Jaltech 127.0.0.1:";
        const std::string& line = banner_[0];
        if (!line.starts_with(prefix)) {
            GTEST_SKIP() << "this build prints to " << line.substr(19)
                         << "; jobs need a build whose printer is on 127.0.0.1";
        }
        const std::string_view port =
            std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - 1);
        const auto [end, error] =
            std::from_chars(port.data(), port.data() + port.size(), printerPort_);
        ASSERT_TRUE(error == std::errc() && end == port.data() + port.size()) << line;
    }

    std::optional<test::Reply> print(const std::string& id, const std::string& body) const {
        auto headers = gateHeaders();
        headers.push_back({"X-Job", id});
        headers.push_back({"Content-Type", "application/octet-stream"});
        // Past the bridge's 4 s dial or write time-out, with room to spare.
        return send(httpRequest("POST", "/imprimir", headers, body), 20s);
    }

    std::string nextLine() { return bridge_->readLine(10s).value_or("(no line within 10 s)"); }

    void expectSentLine(const std::string& id) {
        const std::string line = nextLine();
        EXPECT_TRUE(std::regex_match(
            line, std::regex("\\d\\d:\\d\\d:\\d\\d Enviado " + id + " - verifica el papel\\.\n")))
            << ::testing::PrintToString(line);
    }

    // Prints `id` on a printer that takes everything and checks the whole
    // road: 204, one connection closed by the bridge holding exactly the
    // body, and the sent line as the next console line, which also proves
    // nothing was written for the requests before it.
    void expectPrinted(FakePrinter& printer, const std::string& id, const std::string& body) {
        const std::size_t before = printer.connections().size();
        const auto reply = print(id, body);
        ASSERT_TRUE(reply) << "no answer to job " << id;
        EXPECT_EQ(reply->status, 204u) << "job " << id;
        EXPECT_TRUE(printer.waitForClosed(before + 1, 10s))
            << "the bridge did not close the printer connection";
        const auto connections = printer.connections();
        ASSERT_EQ(connections.size(), before + 1) << "one new printer connection per job";
        EXPECT_EQ(sameBytes(connections.back().bytes, body), "");
        EXPECT_FALSE(connections.back().reset) << "the close was a reset";
        expectSentLine(id);
    }

    std::uint16_t printerPort_ = 0;
};

struct Job {
    const char* label;
    std::string id;
    std::size_t size;
};

class PrintingJobs : public Printing, public ::testing::WithParamInterface<Job> {};

TEST_P(PrintingJobs, ReachThePrinterUnchanged) {
    FakePrinter printer(PrinterMode::readsAll, printerPort_);
    expectPrinted(printer, GetParam().id, jobBody(GetParam().size));
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PrintingJobs,
    ::testing::Values(Job{"Smallest", "1", 7},
                      Job{"EveryByteValue", "pedido-2024-0001", 4 + 3 * 256 + 3},
                      Job{"Largest", "grande", 65536},
                      Job{"LongestId", std::string(45, 'a') + std::string(44, '9') + "-", 100},
                      Job{"DashId", "-", 100}),
    ByLabel{});

TEST_F(Printing, RepeatedIdIsRefusedAndNotPrinted) {
    FakePrinter printer(PrinterMode::readsAll, printerPort_);
    expectPrinted(printer, "pedido-7", jobBody(500));

    for (const unsigned salt : {0u, 1u}) {  // the same body, then another
        const auto reply = print("pedido-7", jobBody(500, salt));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 409u) << "salt " << salt;
    }
    expectPrinted(printer, "pedido-8", jobBody(600));
    EXPECT_EQ(printer.connections().size(), 2u);
}

struct Unreachable {
    const char* label;
    std::optional<PrinterMode> mode;  // nullopt: nothing listens
};

class UnreachablePrinter : public Printing, public ::testing::WithParamInterface<Unreachable> {};

// Nothing was sent, so the same id must go through once the printer is back.
TEST_P(UnreachablePrinter, IsReportedAndTheJobCanBeSentAgain) {
    const std::string body = jobBody(300);
    {
        std::optional<FakePrinter> down;
        if (GetParam().mode) down.emplace(*GetParam().mode, printerPort_);
        const auto reply = print("pedido-sin-red", body);
        ASSERT_TRUE(reply) << "no answer";
        EXPECT_EQ(reply->status, 503u);
        EXPECT_EQ(nextLine(), noConnectionLine);
    }
    FakePrinter printer(PrinterMode::readsAll, printerPort_);
    expectPrinted(printer, "pedido-sin-red", body);
}

INSTANTIATE_TEST_SUITE_P(Printer, UnreachablePrinter,
                         ::testing::Values(Unreachable{"Off", std::nullopt},
                                           Unreachable{"NeverAccepts", PrinterMode::neverAccepts}),
                         ByLabel{});

struct Failing {
    const char* label;
    PrinterMode mode;
};

class FailingPrinter : public Printing, public ::testing::WithParamInterface<Failing> {};

// Part of the job may have printed, so the id is spent: a retry must never
// print the ticket twice.
TEST_P(FailingPrinter, LeavesTheJobUncertainAndRefusesTheRetry) {
    const std::string body = jobBody(65536);
    {
        FakePrinter failing(GetParam().mode, printerPort_);
        const auto reply = print("pedido-grande", body);
        ASSERT_TRUE(reply) << "no answer";
        EXPECT_EQ(reply->status, 502u);
        EXPECT_EQ(nextLine(), uncertainLine);

        const auto retry = print("pedido-grande", body);
        ASSERT_TRUE(retry) << "no answer to the retry";
        EXPECT_EQ(retry->status, 409u);

        const auto connections = failing.connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_LT(connections[0].bytes.size(), body.size());
        EXPECT_TRUE(body.starts_with(connections[0].bytes)) << "the printer got other bytes";
    }
    FakePrinter printer(PrinterMode::readsAll, printerPort_);
    expectPrinted(printer, "pedido-siguiente", jobBody(200));
    EXPECT_EQ(printer.connections().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Printer, FailingPrinter,
                         ::testing::Values(Failing{"ResetsDuringWrite",
                                                   PrinterMode::resetsDuringWrite},
                                           Failing{"NeverReads", PrinterMode::neverReads}),
                         ByLabel{});

// When the answer comes, against the 4 s write deadline.
enum class When { any, atDeadline, atOnce };

struct Taking {
    const char* label;
    PrinterMode mode;
    std::size_t size;
    test::Pace pace;
    unsigned status;
    Ending ending;
    When when = When::any;
};

class PrinterPace : public Printing, public ::testing::WithParamInterface<Taking> {};

// 204 only once the printer's stack has acknowledged every byte, within the
// 4 s write deadline: a whole ticket fits in this computer's send buffer, so
// a printer that stops taking data (out of paper, its buffer full) must get
// 502 at whatever size. A 502 ends the connection with a reset, so nothing
// more of the job reaches the printer once its paper is back; a 204 ends it
// in order. Each row: the status, the console line, how the printer saw the
// end, and the id spent.
TEST_P(PrinterPace, DecidesSentByWhatThePrinterAcknowledged) {
    const Taking& c = GetParam();
    const std::string body = jobBody(c.size);
    FakePrinter printer(c.mode, printerPort_, c.pace);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = print("pedido-lento", body);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply) << "no answer";
    const std::size_t taken = printer.takenNow(0);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 204) {
        expectSentLine("pedido-lento");
    } else {
        EXPECT_EQ(nextLine(), uncertainLine);
    }
    switch (c.when) {
    case When::any: break;
    case When::atDeadline:
        // The one deadline, counted from the connection, write and wait alike.
        EXPECT_GE(took, 4s);
        EXPECT_LT(took, 7s);
        break;
    case When::atOnce: EXPECT_LT(took, 2s); break;
    }

    expectEnding(printer, c.mode, c.ending, taken, 10s);
    const auto retry = print("pedido-lento", body);
    ASSERT_TRUE(retry) << "no answer to the retry";
    EXPECT_EQ(retry->status, 409u);

    const auto connections = printer.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(body.starts_with(connections[0].bytes)) << "the printer got other bytes";
    if (c.status == 204) {
        EXPECT_EQ(sameBytes(connections[0].bytes, body), "");
    } else if (c.ending == Ending::reset) {
        EXPECT_LT(connections[0].bytes.size(), body.size());
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Printer, PrinterPace,
    ::testing::Values(
        Taking{"NeverReads8KiB", PrinterMode::neverReads, 8 * 1024, {}, 502, Ending::reset, When::atDeadline},
        Taking{"NeverReads24KiB", PrinterMode::neverReads, 24 * 1024, {}, 502, Ending::reset, When::atDeadline},
        Taking{"NeverReads64KiB", PrinterMode::neverReads, 65536, {}, 502, Ending::reset, When::atDeadline},
        Taking{"ReadsHalfThenStops", PrinterMode::readsPart, 24 * 1024, {.bytes = 12 * 1024}, 502, Ending::reset, When::atDeadline},
        Taking{"OutOfPaperFor7sThenReadsAll", PrinterMode::outOfPaper, 16 * 1024, {.pause = 7s}, 502, Ending::reset, When::atDeadline},
        Taking{"ReadsSlowlyWithinTheDeadline", PrinterMode::readsSlowly, 24 * 1024, {.chunk = 1024, .interval = 100ms}, 204, Ending::orderly},
        Taking{"ReadsNothingFor3sThenAll", PrinterMode::readsAfterPause, 24 * 1024, {.pause = 3s}, 204, Ending::orderly},
        Taking{"ReadsAll", PrinterMode::readsAll, 24 * 1024, {}, 204, Ending::orderly},
        Taking{"ReadsAllSendingItsStatusEvery100ms", PrinterMode::readsAllReporting, 24 * 1024, {.interval = 100ms, .pause = 50ms}, 204, Ending::orderly},
        Taking{"ReadsAllThenCloses", PrinterMode::readsAllThenCloses, 24 * 1024, {.bytes = 24 * 1024, .awaitEnd = true}, 204, Ending::printers},
        // 100 ms after its acknowledgement: on Windows the bridge sees that
        // only while the connection lasts, and each look takes about 15 ms
        // under Wine (docs/architecture.md); on Linux the count of bytes not
        // acknowledged outlives a reset, so the in-process rows reset at once.
        Taking{"ReadsAllThenResets", PrinterMode::readsAllThenResets, 24 * 1024, {.bytes = 24 * 1024, .pause = 100ms, .awaitEnd = true}, 204, Ending::printers},
        Taking{"ResetsBeforeReading", PrinterMode::resetsAtOnce, 24 * 1024, {}, 502, Ending::printers, When::atOnce},
        // The job fits in this computer's send buffer but not in the
        // printer's window: the write is whole, and the wait sees the reset.
        Taking{"ResetsUnreadOnceTheJobIsWritten", PrinterMode::resetsAtOnce, 6 * 1024, {.pause = 200ms}, 502, Ending::printers, When::atOnce}),
    ByLabel{});
// clang-format on

// After a 502 the printer connection is gone, reset, before the next job
// dials: a printer out of paper holds one connection at most, and once its
// paper is back it prints the next job whole and of the first only what it
// had taken before the answer.
TEST_F(Printing, ASecondJobAfterA502FindsThePrinterFree) {
    FakePrinter printer(PrinterMode::outOfPaper, printerPort_, {.pause = 7s});
    const std::string first = jobBody(16 * 1024, 1);
    const std::string second = jobBody(16 * 1024, 2);

    const auto reply = print("pedido-primero", first);
    ASSERT_TRUE(reply) << "no answer";
    const std::size_t taken = printer.takenNow(0);
    EXPECT_EQ(reply->status, 502u);
    EXPECT_EQ(nextLine(), uncertainLine);
    expectPrinted(printer, "pedido-segundo", second);

    EXPECT_EQ(printer.mostOpenAtOnce(), 1);
    ASSERT_TRUE(printer.waitForDone(0, 10s));
    const auto connections = printer.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(connections[0].reset);
    EXPECT_EQ(connections[0].bytes.size(), taken) << "bytes reached the printer after the answer";
    EXPECT_LT(connections[0].bytes.size(), first.size());
    EXPECT_TRUE(first.starts_with(connections[0].bytes));
}

// The connection of a job printed a moment ago stays in the system's tables
// (TIME_WAIT, on this side) with the same printer's address and port: a job
// that the printer never takes must still get 502, which it would not if its
// connection were known by the printer's end alone (as Windows' TCP table
// would let it be).
TEST_F(Printing, AJobAfterAnotherToTheSamePrinterIsJudgedByItsOwnConnection) {
    {
        FakePrinter printer(PrinterMode::readsAll, printerPort_);
        for (int i = 0; i < 4; ++i) {
            expectPrinted(printer, "pedido-leido-" + std::to_string(i), jobBody(24 * 1024, i));
        }
    }
    std::this_thread::sleep_for(1s);
    FakePrinter stalled(PrinterMode::neverReads, printerPort_);
    const auto reply = print("pedido-sin-papel", jobBody(24 * 1024));
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->status, 502u);
    EXPECT_EQ(nextLine(), uncertainLine);
}

struct Malformed {
    const char* label;
    std::optional<std::string> id;  // nullopt: no X-Job header
    std::string body;
    const char* path = "/imprimir";
};

class MalformedJobs : public Printing, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedJobs, AreRefusedAndNotPrinted) {
    const Malformed& c = GetParam();
    FakePrinter printer(PrinterMode::readsAll, printerPort_);
    auto headers = gateHeaders();
    if (c.id) headers.push_back({"X-Job", *c.id});
    const auto reply = send(httpRequest("POST", c.path, headers, c.body), 10s);
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->status, 400u);
    // Printed next, it shows the refusal reached neither printer nor console.
    expectPrinted(printer, "pedido-bueno", jobBody(100));
    EXPECT_EQ(printer.connections().size(), 1u);
}

const std::string validBody = jobBody(100);

INSTANTIATE_TEST_SUITE_P(
    Jobs, MalformedJobs,
    ::testing::Values(Malformed{"NoId", std::nullopt, validBody},
                      Malformed{"EmptyId", "", validBody},
                      Malformed{"UpperCaseId", "Pedido-1", validBody},
                      Malformed{"UnderscoreId", "pedido_1", validBody},
                      Malformed{"IdTooLong", std::string(91, 'a'), validBody},
                      Malformed{"NoPrefix", "pedido-1", validBody.substr(4)},
                      Malformed{"NoCut", "pedido-1", validBody.substr(0, validBody.size() - 3)},
                      Malformed{"EmptyBody", "pedido-1", ""},
                      Malformed{"OverLimit", "pedido-1", jobBody(65537)},
                      Malformed{"OtherPath", "pedido-1", validBody, "/imprimir/otra"}),
    ByLabel{});

}  // namespace
}  // namespace calvezur::blackbox
