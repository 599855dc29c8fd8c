// Start-up as a user sees it: the console banner, a second copy started by
// mistake, and where the bridge listens.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/blackbox/bridge_fixture.hpp"

namespace calvezur::blackbox {
namespace {

using blackbox::PrintTo;  // found by argument lookup for the cases below

using Start = RunningBridge;

TEST_F(Start, PrintsTheBannerByteForByteAndNothingElse) {
    EXPECT_EQ(banner_[0], "CALVEZUR - Jaltech " + std::string(expectedPrinterAddress) + "\n");
    EXPECT_EQ(banner_[1], "Codigo para la pestana Impresoras: " + code_ + "\n");
    EXPECT_EQ(banner_[2], "Puedes minimizar esta ventana. Cierrala para detener la conexion.\n");

    // Serving a request adds nothing to the console.
    const auto probe = send(httpRequest("POST", "/estado", gateHeaders()));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 204u);
    bridge_->kill();
    EXPECT_EQ(bridge_->readRestOfOutput(), "");
}

// A code that repeated across starts would let anyone who once saw it in.
TEST(StartAgain, DrawsANewPairingCode) {
    std::vector<std::string> codes;
    for (int run = 0; run < 2; ++run) {
        auto bridge = startBridge();
        std::string codeLine;
        for (int i = 0; i < 2; ++i) {
            auto line = bridge->readLine(startTimeout());
            ASSERT_TRUE(line) << "run " << run << ": no banner";
            codeLine = *line;
        }
        codes.push_back(pairingCodeOf(codeLine));
        ASSERT_FALSE(codes.back().empty()) << codeLine;
        bridge->kill();
    }
    // One chance in a million of a false alarm.
    EXPECT_NE(codes[0], codes[1]);
}

// What ends a second copy's wait for Enter. `holding` is typed first and must
// leave it waiting; then `ending` is typed, and input closes if `closeAfter`.
struct EndOfWait {
    const char* label;
    std::string holding;
    std::string ending;
    bool closeAfter;
};

class SecondCopy : public RunningBridge, public ::testing::WithParamInterface<EndOfWait> {};

TEST_P(SecondCopy, ReportsWaitsForEnterAndLeavesTheFirstServing) {
    const EndOfWait& c = GetParam();
    auto second = startBridge();
    auto line = second->readLine(startTimeout());
    ASSERT_TRUE(line) << "no line from the second copy; output "
                      << ::testing::PrintToString(second->readRestOfOutput(0ms)) << ", status "
                      << (second->waitForExit(0ms) ? describeStatus(*second->waitForExit(0ms))
                                                   : "running");
    EXPECT_EQ(*line, failedStartLine);

    ASSERT_TRUE(second->writeInput(c.holding));
    EXPECT_FALSE(second->waitForExit(500ms))
        << "ended before Enter, after typing " << ::testing::PrintToString(c.holding);

    ASSERT_TRUE(second->writeInput(c.ending));
    if (c.closeAfter) second->closeInput();
    const auto status = second->waitForExit(startTimeout());
    ASSERT_TRUE(status) << "still waiting after " << ::testing::PrintToString(c.holding + c.ending)
                        << (c.closeAfter ? " and end of input" : "");
    EXPECT_TRUE(exitedWithZero(*status)) << describeStatus(*status);
    EXPECT_EQ(second->readRestOfOutput(), "") << "the second copy wrote more than its one line";
    EXPECT_EQ(second->readRestOfErrors(), "");

    const auto probe = send(httpRequest("POST", "/estado", gateHeaders()));
    ASSERT_TRUE(probe) << "the first copy stopped answering";
    EXPECT_EQ(probe->status, 204u);
    EXPECT_FALSE(bridge_->readLine(300ms)) << "the first copy wrote to its console";
}

INSTANTIATE_TEST_SUITE_P(Input, SecondCopy,
                         ::testing::Values(EndOfWait{"LineFeed", "", "\n", false},
                                           EndOfWait{"BlanksThenLetter", "  ", "x", false},
                                           EndOfWait{"EveryBlankThenLineFeed", " \t\r\v\f", "\n",
                                                     false},
                                           EndOfWait{"EndOfInput", "", "", true},
                                           EndOfWait{"BlanksThenEndOfInput", " \t ", "", true}),
                         ByLabel{});

struct SpentInput {
    const char* label;
    Input input;
};

class SecondCopyWithoutInput : public RunningBridge,
                               public ::testing::WithParamInterface<SpentInput> {};

// Nobody can press Enter: the second copy must not hang about.
TEST_P(SecondCopyWithoutInput, EndsAtOnce) {
    auto second = startBridge(GetParam().input);
    const auto status = second->waitForExit(startTimeout());
    ASSERT_TRUE(status) << "still running with nothing to read";
    EXPECT_TRUE(exitedWithZero(*status)) << describeStatus(*status);
    EXPECT_EQ(second->readRestOfOutput(), failedStartLine);
    EXPECT_EQ(second->readRestOfErrors(), "");

    const auto probe = send(httpRequest("POST", "/estado", gateHeaders()));
    ASSERT_TRUE(probe) << "the first copy stopped answering";
    EXPECT_EQ(probe->status, 204u);
}

INSTANTIATE_TEST_SUITE_P(Input, SecondCopyWithoutInput,
                         ::testing::Values(SpentInput{"Closed", Input::closed},
                                           SpentInput{"ReadError", Input::unreadable}),
                         ByLabel{});

// With standard input closed or unreadable (a pipe nobody writes, a service,
// Wine in the tests) there is no console to set up: the bridge still starts,
// pairs and serves.
class ServingWithoutInput : public ::testing::TestWithParam<SpentInput> {};

TEST_P(ServingWithoutInput, PairsAndServes) {
    auto bridge = startBridge(GetParam().input);
    std::vector<std::string> banner;
    for (int i = 0; i < 3; ++i) {
        const auto line = bridge->readLine(startTimeout());
        ASSERT_TRUE(line) << "banner line " << i + 1 << " did not come; errors: "
                          << ::testing::PrintToString(bridge->readRestOfErrors(0ms));
        banner.push_back(*line);
    }
    const std::string code = pairingCodeOf(banner[1]);
    ASSERT_FALSE(code.empty()) << banner[1];
    const auto probe =
        test::exchange(bridgePort,
                       httpRequest("POST", "/estado",
                                   {{"Origin", std::string(allowedOrigin)}, {"X-Calvezur", code}}),
                       5s);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 204u);
    bridge->kill();
    EXPECT_EQ(bridge->readRestOfErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(Input, ServingWithoutInput,
                         ::testing::Values(SpentInput{"Closed", Input::closed},
                                           SpentInput{"ReadError", Input::unreadable}),
                         ByLabel{});

// errno of a TCP connect to `address`:`port`, 0 when it connects; nullopt
// when the address family or address is not usable here at all.
std::optional<int> connectError(const char* address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':') != nullptr) {
        family = AF_INET6;
        auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address, &six->sin6_addr) != 1) return EINVAL;
        length = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&storage);
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        if (::inet_pton(AF_INET, address, &four->sin_addr) != 1) return EINVAL;
        length = sizeof *four;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    if (error == ENETUNREACH || error == EADDRNOTAVAIL || error == EAFNOSUPPORT)
        return std::nullopt;
    return error;
}

// 127.0.0.2 and ::1 are local addresses of the same loopback interface: a
// bridge bound to every address would take them too.
TEST_F(Start, ListensOnlyOn127001) {
    struct Case {
        const char* address;
        bool accepts;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false},
                          Case{"127.1.2.3", false}, Case{"::1", false}}) {
        SCOPED_TRACE(c.address);
        const auto error = connectError(c.address, bridgePort);
        if (!error) {
            std::printf("%s is not usable in this namespace; not checked\n", c.address);
            continue;
        }
        if (c.accepts) {
            EXPECT_EQ(*error, 0) << std::strerror(*error);
        } else {
            EXPECT_EQ(*error, ECONNREFUSED) << (*error == 0 ? "connected" : std::strerror(*error));
        }
    }
}

}  // namespace
}  // namespace calvezur::blackbox
