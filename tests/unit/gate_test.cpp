/*
 * Runs the bridge's request handler on requests made in memory and checks which of them it lets
 * through to the print job. Each row of the table goes through handle, which builds a handler with
 * empty state, calls it once and reports the response together with whether the body was asked
 * for. The status alone would not show how far a request came, so the CORS headers and the body
 * read are checked beside it. The code comparison is also tested by itself.
 */
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gate/gate.hpp"
#include "tests/support/make_request.hpp"

namespace calvezur {
namespace {

constexpr const char* code = "042917";
const std::string origin(BridgeSettings::allowedOrigin);
const std::string host(BridgeSettings::listenAddress);

// cors and toAdmission mark how far the request came. With neither it was turned away at host or
// origin; with cors alone it was decided at the gate; with both it passed the gate.
struct GateCase {
    const char* name;
    std::string method;
    std::string requestHost;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    bool cors;         // the four CORS headers are present
    bool toAdmission;  // the request went on to admission (its body was read)
};

struct Outcome {
    http::Response response;
    bool bodyRead = false;
};

// The lock, the sent jobs and the printer link are new for each case, so no row can depend on one
// before it. They are declared before the handler that works on them and so outlive it.
Outcome handle(const GateCase& c) {
    std::mutex sentJobsLock;
    SentJobs sentJobs;
    PrinterLink printer;
    printer.printerAddress = "127.0.0.1:1";  // never reached: every body here is refused
    const http::Handler handleRequest = bridge(code, sentJobsLock, sentJobs, printer);

    auto made = test::makeRequest({c.method, c.requestHost, c.path, c.headers, {}});
    Outcome outcome;
    handleRequest(outcome.response, made.request);
    // An entry in bodyLimits is taken as the sign that the handler asked for the body.
    outcome.bodyRead = !made.bodyLimits.empty();
    return outcome;
}

using H = std::vector<std::pair<std::string, std::string>>;
// The two headers that let a request pass. Objects in one source file are initialised in the order
// they are defined, so this has to stay below origin and above the table that copies it.
const H paired{{"Origin", origin}, {"X-Calvezur", code}};

// clang-format off
const GateCase gateCases[] = {
    // name, method, host, path, headers, status, cors, toAdmission
    {"preflight", "OPTIONS", host, "/imprimir", {{"Origin", origin}}, 204, true, false},
    {"preflight needs no code, any path", "OPTIONS", host, "/nada", {{"Origin", origin}}, 204, true, false},
    {"preflight with a wrong code", "OPTIONS", host, "/estado", {{"Origin", origin}, {"X-Calvezur", "1"}}, 204, true, false},
    {"probe", "POST", host, "/estado", paired, 204, true, false},
    {"probe, lower-case header name", "POST", host, "/estado", {{"origin", origin}, {"x-calvezur", code}}, 204, true, false},
    {"probe, code with blanks around", "POST", host, "/estado", {{"Origin", origin}, {"X-Calvezur", " \t042917 "}}, 204, true, false},
    {"probe, first of two codes judged", "POST", host, "/estado", {{"Origin", origin}, {"X-Calvezur", code}, {"X-Calvezur", "999999"}}, 204, true, false},
    {"probe, second of two codes ignored", "POST", host, "/estado", {{"Origin", origin}, {"X-Calvezur", "999999"}, {"X-Calvezur", code}}, 403, true, false},
    {"probe, wrong code", "POST", host, "/estado", {{"Origin", origin}, {"X-Calvezur", "042918"}}, 403, true, false},
    {"probe, five digits", "POST", host, "/estado", {{"Origin", origin}, {"X-Calvezur", "04291"}}, 403, true, false},
    {"probe, seven digits", "POST", host, "/estado", {{"Origin", origin}, {"X-Calvezur", "0429170"}}, 403, true, false},
    {"probe, no code", "POST", host, "/estado", {{"Origin", origin}}, 403, true, false},
    {"GET with the right code", "GET", host, "/estado", paired, 403, true, false},
    {"lower-case post", "post", host, "/estado", paired, 403, true, false},
    {"lower-case options", "options", host, "/estado", paired, 403, true, false},
    {"localhost", "POST", "localhost:17853", "/estado", paired, 403, false, false},
    {"host without port", "POST", "127.0.0.1", "/estado", paired, 403, false, false},
    {"empty host (HTTP/1.0)", "POST", "", "/estado", paired, 403, false, false},
    {"preflight to localhost", "OPTIONS", "localhost:17853", "/estado", {{"Origin", origin}}, 403, false, false},
    {"foreign origin", "POST", host, "/estado", {{"Origin", "https://evil.example"}, {"X-Calvezur", code}}, 403, false, false},
    {"preflight, foreign origin", "OPTIONS", host, "/estado", {{"Origin", "https://evil.example"}}, 403, false, false},
    {"no origin", "POST", host, "/estado", {{"X-Calvezur", code}}, 403, false, false},
    {"preflight, no origin", "OPTIONS", host, "/estado", {}, 403, false, false},
    {"origin with trailing slash", "POST", host, "/estado", {{"Origin", origin + "/"}, {"X-Calvezur", code}}, 403, false, false},
    {"origin with port 443", "POST", host, "/estado", {{"Origin", origin + ":443"}, {"X-Calvezur", code}}, 403, false, false},
    {"origin in capitals", "POST", host, "/estado", {{"Origin", "HTTPS://PEDIDOS.EXAMPLE.COM"}, {"X-Calvezur", code}}, 403, false, false},
    {"origin over http", "POST", host, "/estado", {{"Origin", "http" + origin.substr(5)}, {"X-Calvezur", code}}, 403, false, false},
    {"probe with trailing slash goes on", "POST", host, "/estado/", paired, 400, true, true},
    {"print path goes on", "POST", host, "/imprimir", paired, 400, true, true},
    {"any other path goes on", "POST", host, "/", paired, 400, true, true},
};
// clang-format on

TEST(Gate, DecidesEachRequestInOrder) {
    // The rows pin the order of the checks. A wrong host or origin gives 403 without CORS headers,
    // even for a preflight. A preflight is answered next, before the code is looked at, so a wrong
    // code still gives 204. Then method and code are judged, and of two codes the first counts.
    // Last, an exact "/estado" is answered with 204, while "/estado/" goes on and gets 400 for its
    // empty body.
    for (const GateCase& c : gateCases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = handle(c);
        EXPECT_EQ(outcome.response.status, c.status);
        // Shows that a request turned away at the gate is answered without its body being read.
        EXPECT_EQ(outcome.bodyRead, c.toAdmission);
        const auto& headers = outcome.response.headers;
        if (c.cors) {
            const std::vector<std::pair<std::string, std::string>> expected{
                {"Access-Control-Allow-Origin", origin},
                {"Access-Control-Allow-Headers", "Content-Type, X-Calvezur, X-Job"},
                {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                {"Access-Control-Allow-Private-Network", "true"},
            };
            // Compared as an ordered list, so an additional header, a missing one or a changed
            // order fails as well as a wrong value.
            EXPECT_EQ(headers, expected);
        } else {
            // Without these headers a browser does not let the foreign page read the answer.
            EXPECT_TRUE(headers.empty());
        }
    }
}

// The near misses differ in one place each: last digit, first digit, one digit fewer, one more,
// and the letter O for the leading zero. The empty string covers a request that presents no code.
TEST(Gate, CodeComparisonIsExact) {
    struct Case {
        const char* presented;
        bool same;
    };
    const Case cases[] = {
        {"042917", true}, {"042916", false},  {"142917", false}, {"", false},
        {"04291", false}, {"0429171", false}, {"O42917", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presented);
        EXPECT_EQ(sameCode(c.presented, code), c.same);
    }
}

}  // namespace
}  // namespace calvezur
