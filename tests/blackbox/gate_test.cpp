// A few gate answers through the real executable: enough to show the banner's
// code is the one the gate wants and the CORS headers leave the process intact.
#include <gtest/gtest.h>

#include "tests/blackbox/bridge_fixture.hpp"

namespace calvezur::blackbox {
namespace {

using blackbox::PrintTo;  // found by argument lookup for the cases below

// What goes into X-Calvezur: no header at all, the banner's code, or a code that differs from it
// in the last digit.
enum class Code { none, right, wrong };

struct GateCase {
    const char* label;
    const char* method;
    const char* host;  // nullptr: the bridge's own
    Code code;
    unsigned status;
    // Whether the answer must carry all of corsHeaders or none of them; a refusal can still carry
    // them.
    bool cors;
};

const std::vector<Header> corsHeaders = {
    {"Access-Control-Allow-Origin", std::string(allowedOrigin)},
    {"Access-Control-Allow-Headers", "Content-Type, X-Calvezur, X-Job"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
    {"Access-Control-Allow-Private-Network", "true"},
};

// The fixture starts a bridge for each case, so every case reads a pairing code from its own
// banner.
class Gate : public RunningBridge, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gate, AnswersStatusRequests) {
    const GateCase& c = GetParam();
    std::vector<Header> headers{{"Origin", std::string(allowedOrigin)}};
    // A Host given here keeps httpRequest from adding the bridge's own.
    if (c.host != nullptr) headers.push_back({"Host", c.host});
    if (c.code == Code::right) headers.push_back({"X-Calvezur", code_});
    if (c.code == Code::wrong) {
        std::string wrong = code_;
        // Adds one to the last digit, with 9 wrapping to 0: 123459 becomes 123450. The result
        // still has six digits and cannot equal the right code.
        wrong.back() = static_cast<char>('0' + (wrong.back() - '0' + 1) % 10);
        headers.push_back({"X-Calvezur", wrong});
    }
    // A preflight only names the header that the real request will carry, so its case sends no
    // code and still expects 204.
    if (std::string_view(c.method) == "OPTIONS") {
        headers.push_back({"Access-Control-Request-Method", "POST"});
        headers.push_back({"Access-Control-Request-Headers", "x-calvezur"});
    }

    const auto reply = send(httpRequest(c.method, "/estado", headers));
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->status, c.status);
    for (const auto& [name, value] : corsHeaders) {
        if (c.cors) {
            EXPECT_EQ(reply->get(name), value) << name;
        } else {
            EXPECT_FALSE(reply->has(name)) << name << ": " << reply->get(name);
        }
    }
}

// HostByName sends the right origin and code, so the host name is the one thing left to refuse; it
// is also the one case that expects no CORS headers. The two code refusals expect them along with
// the 403.
INSTANTIATE_TEST_SUITE_P(
    Estado, Gate,
    ::testing::Values(GateCase{"Preflight", "OPTIONS", nullptr, Code::none, 204, true},
                      GateCase{"RightCode", "POST", nullptr, Code::right, 204, true},
                      GateCase{"WrongCode", "POST", nullptr, Code::wrong, 403, true},
                      GateCase{"MissingCode", "POST", nullptr, Code::none, 403, true},
                      GateCase{"HostByName", "POST", "localhost:17853", Code::right, 403, false}),
    ByLabel{});

}  // namespace
}  // namespace calvezur::blackbox
