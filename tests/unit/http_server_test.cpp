/*
 * Tests the HTTP layer over real loopback sockets and, for what sockets cannot control, over a
 * stream in memory. The handler used for most purposes mirrors what it was given in X-Seen and
 * X-Body headers, so one reply tells what the layer decided and whether the handler ran at all.
 * Further on, the accept loop runs on a listener whose failures are scripted. The case tables are
 * functions because the replay tests reuse their rows: they feed the same requests to a connection
 * in differently cut reads and expect the same answers.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "http/accept_loop.hpp"
#include "http/connection.hpp"
#include "http/server.hpp"
#include "os/listener.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/test_server.hpp"

namespace calvezur {
namespace {

using namespace std::chrono_literals;
using test::End;
using test::RawClient;
using test::Reply;
using Clock = std::chrono::steady_clock;

// Accepts a text only when the whole of it is a decimal number that fits. "5x" stops before the x
// and is refused, as are a sign, an overflow and the empty text; a missing header, which reads as
// empty, therefore leaves its action switched off.
std::optional<std::size_t> number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Reports what the layer handed it in X-Seen-* headers, and acts as the request
// asks: X-Sleep-Ms pauses first, X-Read-Body reads the body with that limit,
// X-Echo names a header whose value is sent back (looked up after the body,
// so a trailer would show), X-Status sets the status.
void reportingHandler(http::Response& response, http::Request& request) {
    // Set before anything that can pause or fail, so a reply without X-Seen-Method proves that the
    // handler was not called, even when its status is 400.
    response.setHeader("X-Seen-Method", request.method);
    response.setHeader("X-Seen-Host", request.host);
    response.setHeader("X-Seen-Path", request.path);
    const auto echo = [&] {
        // Without X-Echo there is no X-Seen-Value at all; with the name of an absent header there
        // is one, and it is empty. Tests can tell the two apart.
        if (const auto name = request.header("X-Echo"); !name.empty()) {
            response.setHeader("X-Seen-Value", request.header(name));
        }
    };
    if (const auto pause = number(request.header("X-Sleep-Ms"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*pause));
    }
    if (const auto limit = number(request.header("X-Read-Body"))) {
        const http::BodyRead body = request.readBody(*limit);
        // Limit and time-out get fixed names that do not hang on a library's wording. Other errors
        // pass on their message, which is where the "bad chunk" expected by the body table comes
        // from.
        if (body.error == boost::beast::http::error::body_limit) {
            response.setHeader("X-Body-Error", "body_limit");
        } else if (body.error == boost::asio::error::timed_out) {
            response.setHeader("X-Body-Error", "timeout");
        } else if (body.error) {
            response.setHeader("X-Body-Error", body.error.message());
        } else {
            response.setHeader("X-Body-Size", std::to_string(body.bytes.size()));
            // Longer bodies are reported by size alone, and the tests expect an empty X-Body for
            // them.
            if (body.bytes.size() <= 64) {
                response.setHeader("X-Body", body.bytes);
            }
        }
        // A failed read settles the answer as 400, so X-Status is not looked at. The echo still
        // runs, because it has to follow the body on both ways out.
        if (body.error) {
            response.status = 400;
            echo();
            return;
        }
    }
    echo();
    if (const auto status = number(request.header("X-Status"))) {
        response.status = static_cast<unsigned>(*status);
    }
}

// Time-outs no test reaches on a loaded machine, for everything that is not
// about time-outs.
constexpr auto patientRead = 5s;
constexpr auto patientWrite = 10s;
// Short enough that waiting for them keeps tests quick, long enough that a
// busy machine still gets a prompt request through in time.
constexpr auto hastyRead = 500ms;
constexpr auto hastyWrite = 1000ms;

// Each test starts the servers it uses, and stops them when it ends.
class HttpServer : public ::testing::Test {
protected:
    std::uint16_t patientPort() { return portOf(patient_, patientRead, patientWrite); }
    std::uint16_t hastyPort() { return portOf(hasty_, hastyRead, hastyWrite); }

private:
    static std::uint16_t portOf(std::optional<test::Server>& server, http::Clock::duration read,
                                http::Clock::duration write) {
        // Started at the first request for its port, so a test pays only for the server it uses.
        // Later calls return the same port, which lets several clients in one test reach one
        // server. GoogleTest builds a new fixture for each test, so no server is shared between
        // tests.
        if (!server) {
            server.emplace(reportingHandler, read, write);
        }
        return server->port();
    }

    std::optional<test::Server> patient_;
    std::optional<test::Server> hasty_;
};

// The extra text must be whole header lines ending in CRLF; the blank line that ends the head is
// added here. A body is simply appended by the caller, as in get("/", "Content-Length: 3\r\n") +
// "abc".
std::string get(std::string_view path, std::string_view extra = {}) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

// Asserts the connection is served again: the next request is read from the
// right place and answered.
void expectServesNext(RawClient& client) {
    // Uses a path of its own, so bytes of an earlier body taken for a request would show as
    // another path or a refusal. The ASSERTs here end only this helper, not the test that calls
    // it.
    ASSERT_TRUE(client.send(get("/next")));
    const auto reply = client.readReply(5s);
    ASSERT_TRUE(reply) << "no answer to a later request";
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->get("X-Seen-Path"), "/next");
}

// Asserts the server ends the connection without sending anything more.
void expectClosedSilently(RawClient& client, std::chrono::milliseconds within = 5s) {
    std::string rest;
    // A close and a reset both count as an end. readToEnd also hands over bytes that arrived
    // together with the last reply, so an additional answer cannot hide in the client's buffer.
    const End end = client.readToEnd(&rest, within);
    EXPECT_NE(end, End::timedOut) << "the connection stayed open";
    EXPECT_EQ(rest, "") << "unexpected bytes after the answer";
}

std::string repeated(std::string_view text, std::size_t count) {
    std::string all;
    for (std::size_t i = 0; i < count; ++i) all += text;
    return all;
}

// Gives each line a name of its own, so no line repeats a field. With the Host line that get adds,
// 499 lines make a head of exactly 500. A line with an 8 byte value is 22 to 24 bytes long for
// numbers below 1000, so 300 of them come to 7090 bytes.
std::string headerLines(std::size_t count, std::size_t valueBytes) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines += "X-Filler-" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
    }
    return lines;
}

struct RawCase {
    std::string label;
    std::string request;
    unsigned status;  // 200: reached the handler; otherwise the layer's own answer
};

// The extra text holds header lines, as in get, but the body must already be in chunk framing:
// nothing here adds sizes or the last chunk, so a caller can leave a body unfinished on purpose.
std::string chunked(std::string_view extra, std::string_view body) {
    return "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n" + std::string(extra) +
           "\r\n" + std::string(body);
}

// `size` bytes of letters, as a body.
std::string letters(std::size_t size) {
    std::string text(size, 'a');
    // Running through the alphabet makes a lost, doubled or displaced byte visible, which a run of
    // one letter would hide. The 27th byte is 'a' again.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// letters(size) in chunks of `chunk` bytes, then the last chunk.
std::string inChunks(std::size_t size, std::size_t chunk) {
    const std::string data = letters(size);
    std::string body;
    for (std::size_t at = 0; at < size; at += chunk) {
        // The last piece may be shorter: 100 bytes in chunks of 64 become "40" with 64 bytes, "24"
        // with 36 bytes, and then the "0" that ends the body. Sizes are written in hexadecimal.
        const std::size_t n = std::min(chunk, size - at);
        char hex[17];
        // A 64-bit size needs at most 16 hexadecimal digits. to_chars writes no terminating NUL,
        // so the end pointer it returns marks how much of the array is used.
        const auto end = std::to_chars(hex, hex + sizeof hex, n, 16).ptr;
        body.append(hex, end).append("\r\n").append(data, at, n).append("\r\n");
    }
    return body + "0\r\n\r\n";
}

// Chunk sizes of 1 to 64 bytes, in bodies long enough that one hand-over of
// framing ends inside a later chunk line.
constexpr std::size_t smallChunksBody = 5000;

// Returned from a function-local static, so the rows are built once, at first use, and both the
// socket test and the replay test go through the same ones. A row expecting 200 must leave the
// connection usable, since both of them send another request after it.
const std::vector<RawCase>& rawCases() {
    // Many rows come in pairs on either side of a rule: 500 header lines and 501, HTTP/1.9 and
    // HTTP/2.0, a percent sign in the query and one in the path. The unfinished heads check that a
    // refusal does not wait for bytes that would not change it.
    static const std::vector<RawCase> cases = {
        {"plain request", get("/"), 200},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
        {"Expect on a request without body", get("/", "Expect: 100-Continue\r\n"), 200},
        {"exactly 500 header lines", get("/", headerLines(499, 8)), 200},
        {"chunked in any case", get("/", "Transfer-Encoding: Chunked\r\n") + "0\r\n\r\n", 200},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Host lines", get("/", "Host: h\r\n"), 400},
        {"two Host lines in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
        {"Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        {"request line without version", "GET /\r\nHost: h\r\n\r\n", 400},
        {"request line with an extra word", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"bad method token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"bad percent escape", get("/%zz"), 400},
        {"NUL in target", get(std::string_view("/a\0b", 4)), 400},
        {"relative target", get("a/b"), 400},
        {"header line without colon", get("/", "Broken\r\n"), 400},
        {"blank before colon", get("/", "X-A : 1\r\n"), 400},
        {"control byte in value",
         get("/",
             "X-A: 1\x01"
             "2\r\n"),
         400},
        {"bad Content-Length", get("/", "Content-Length: 1x\r\n"), 400},
        {"two Content-Lengths", get("/", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab", 400},
        {"Content-Length then chunked",
         get("/", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "abc", 400},
        {"chunked then Content-Length",
         get("/", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + "abc", 400},
        {"bare line feed after the version", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
        {"lower-case protocol name", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
        {"garbage version", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400},
        {"three-digit version", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
        {"gzip coding", get("/", "Transfer-Encoding: gzip\r\n"), 501},
        {"gzip then chunked", get("/", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501},
        {"chunked twice in one line", get("/", "Transfer-Encoding: chunked, chunked\r\n"), 501},
        {"chunked on two lines",
         get("/", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 501},
        {"unknown expectation", get("/", "Expect: 200-ok\r\n"), 417},
        {"501 header lines", get("/", headerLines(500, 8)), 431},
        {"head over 1 MiB", get("/", headerLines(20, 60 * 1024)), 431},
        {"one field over 64 KiB", get("/", headerLines(1, 70 * 1024)), 431},
        // Queries are ignored, so they are not judged: this is what browsers send.
        {"query with brackets, pipes, braces, caret", get("/a?mesa=[3]&x=|{}^"), 200},
        {"query with a lone percent", get("/a?q=%&r=%g1"), 200},
        {"absolute form with such a query", "GET http://h:1/a?m=[3]% HTTP/1.1\r\nHost: h\r\n\r\n",
         200},
        {"the path keeps its rules", get("/[3]"), 400},
        {"HTTP/1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"HTTP/1.0 with another coding", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"Content-Length list", get("/", "Content-Length: 14, 14\r\n") + std::string(14, 'b'), 400},
        {"Content-Length of 2^63", get("/", "Content-Length: 9223372036854775808\r\n"), 400},
        {"Content-Length of 2^64", get("/", "Content-Length: 18446744073709551616\r\n"), 400},
        {"Content-Length with a sign", get("/", "Content-Length: +5\r\n") + "bbbbb", 400},
        {"equal Content-Lengths on two lines",
         get("/", "Content-Length: 2\r\nContent-Length: 2\r\n") + "bb", 200},
        {"request line without version, head unfinished", "GET /estado\r\n", 400},
        {"bad header line, head unfinished", "GET / HTTP/1.1\r\nHost: h\r\nBroken\r\n", 400},
        {"bare line feed, head unfinished", "GET / HTTP/1.1\nH", 400},
        {"bad first byte, line unfinished", "\x16\x03\x01", 400},
        {"HTTP/1.2 is served as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 200},
        {"HTTP/1.9 is served as 1.1", "GET / HTTP/1.9\r\nHost: h\r\n\r\n", 200},
        {"HTTP/1.2 needs Host as 1.1 does", "GET / HTTP/1.2\r\n\r\n", 400},
        {"chunked, last chunk alone in a read", chunked("", "0\r\n\r\n"), 200},
        // A flaw no later byte can repair is refused once its line is whole,
        // whether or not the byte after it has come.
        {"bare line feed ends the request line", "GET /estado\n", 400},
        {"bare line feed after the version, nothing after", "GET / HTTP/1.1\n", 400},
        {"bare line feed after HTTP/2.0, nothing after", "GET / HTTP/2.0\n", 505},
        {"bare line feed ends a one-word request line", "GET\n", 400},
        {"version too short to read", "GET / HT\r\n", 400},
        {"version too short to read, head follows", "GET / HT\r\nHost: h\r\n\r\n", 400},
        {"short version ended by a bare line feed", "GET / H178\n\r\n", 400},
        {"short version and a bare line feed, head follows", "GET /e H53\r\x03\nXF\nT", 400},
        {"line without colon between two good ones", get("/", "Broken\r\nX-A: 1\r\n"), 400},
        {"line without colon between two good ones, head unfinished",
         "GET / HTTP/1.1\r\nHost: h\r\nBroken\r\nX-A: 1\r\n", 400},
        {"fold byte after a line without colon", "GET / HTTP/1.1\r\nHost: h\r\nXF\r\n\t", 400},
        {"fold line after a line without colon", get("/", "XF\r\n\tmore\r\n"), 400},
        {"fold byte after a bad name", "GET / HTTP/1.1\r\nHost: h\r\nX(F: 1\r\n ", 400},
        {"fold byte after an empty name", "GET / HTTP/1.1\r\nHost: h\r\n: 1\r\n\t", 400},
        {"fold byte after a control byte in a value",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\x01\r\n\t", 400},
        {"control byte in a fold line, head unfinished",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\t\x01\r\n", 400},
        {"fold byte after a field over 64 KiB",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(70 * 1024, 'v') + "\r\n\t", 431},
        {"folds over 4 KiB, head unfinished",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n" +
             repeated(" " + std::string(100, 'v') + "\r\n", 50),
         431},
        {"fold right after the request line", get("/", "\tX-A: 1\r\n"), 400},
        {"head ended by a bare line feed", "GET / HTTP/1.1\r\nHost: h\r\n\n", 200},
        {"head ended by a bare line feed after a fold",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\n", 200},
        {"bare line feeds end a field and the head", "GET / HTTP/1.1\r\nHost: h\n\n", 400},
    };
    static const std::vector<RawCase> all = [] {
        // The lambda needs no capture because cases is itself static.
        std::vector<RawCase> rows = cases;
        // Drained unread, as the status probe's body is.
        for (std::size_t chunk = 1; chunk <= 64; ++chunk) {
            // In chunks of one byte each letter takes six bytes, "1", CRLF, the letter, CRLF, so
            // the 5000 letters become 30005 bytes with the last chunk. The other sizes move the
            // chunk lines to other offsets.
            rows.push_back({"unread body in chunks of " + std::to_string(chunk),
                            chunked("", inChunks(smallChunksBody, chunk)), 200});
        }
        return rows;
    }();
    return all;
}

// A 200 must come from the handler and leave the connection open. Any other status is the layer's
// own: the handler is not called, the answer says close, and nothing follows it. A 417 has an
// empty body, while the other refusals carry a plain text that begins with the status.
TEST_F(HttpServer, AnswersEachRawRequestAsItDeserves) {
    for (const RawCase& c : rawCases()) {
        SCOPED_TRACE(c.label);
        // A new connection for each row, because a refusal ends the one it came on.
        RawClient client(patientPort());
        ASSERT_TRUE(client.connected());
        client.send(c.request);  // a refusal may come before all is sent
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply) << "no answer";
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(reply->has("Date"));
        if (c.status == 200) {
            EXPECT_TRUE(reply->has("X-Seen-Method")) << "the handler was not called";
            expectServesNext(client);
            continue;
        }
        EXPECT_FALSE(reply->has("X-Seen-Method")) << "the handler was called";
        EXPECT_EQ(reply->get("Connection"), "close");
        if (c.status == 417) {
            EXPECT_EQ(reply->get("Content-Length"), "0");
            EXPECT_EQ(reply->body, "");
        } else {
            // rfind with position 0 is a test for the beginning, so a parameter such as a
            // character set may follow the type.
            EXPECT_EQ(reply->get("Content-Type").rfind("text/plain", 0), 0u);
            EXPECT_EQ(reply->body.substr(0, 4), std::to_string(c.status) + " ");
            // Four characters are the status and its blank, so more than four means that some
            // words follow, whatever they are.
            EXPECT_GT(reply->body.size(), 4u);
        }
        expectClosedSilently(client);
    }
}

// Lists the reporting headers to look at and the value each must have. Headers that a row does not
// name are not compared.
struct ViewCase {
    const char* label;
    std::string request;
    std::vector<std::pair<std::string, std::string>> seen;
};

const std::vector<ViewCase>& viewCases() {
    // The rows fix what the handler may rely on: the method keeps its case, the path is decoded
    // and comes without its query, and a target in absolute form decides the host over the Host
    // header. A folded value reaches the handler joined by one blank, and a trailer is not found
    // among the request's headers.
    static const std::vector<ViewCase> cases = {
        {"method case kept", "gEt /x HTTP/1.1\r\nHost: h\r\n\r\n", {{"X-Seen-Method", "gEt"}}},
        {"Host header", get("/x", "X-Pad: 1\r\n"), {{"X-Seen-Host", "h"}, {"X-Seen-Path", "/x"}}},
        {"HTTP/1.0 without Host",
         "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {{"X-Seen-Host", ""}}},
        {"absolute form wins over Host",
         "GET http://127.0.0.1:18080/p?q=1 HTTP/1.1\r\nHost: other:1\r\n\r\n",
         {{"X-Seen-Host", "127.0.0.1:18080"}, {"X-Seen-Path", "/p"}}},
        {"path decoded, query dropped",
         get("/a%20b%2Fc/%7E?x=%41&y"),
         {{"X-Seen-Path", "/a b/c/~"}}},
        {"header trimmed, first value, any case",
         get("/", "X-Echo: x-thing\r\nX-THING: \t one  two \t\r\nX-Thing: second\r\n"),
         {{"X-Seen-Value", "one  two"}}},
        {"missing header is empty", get("/", "X-Echo: X-Absent\r\n"), {{"X-Seen-Value", ""}}},
        {"query dropped unjudged", get("/a%20b?mesa=[3]&q=%|{}^"), {{"X-Seen-Path", "/a b"}}},
        {"absolute form, query dropped unjudged",
         "GET http://127.0.0.1:18080/p?m=[3]% HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"X-Seen-Host", "127.0.0.1:18080"}, {"X-Seen-Path", "/p"}}},
        {"absolute form, the host is all the authority",
         "OPTIONS http://127.0.0.1:17853:/imprimir HTTP/1.1\r\nHost: 127.0.0.1:17853\r\n\r\n",
         {{"X-Seen-Host", "127.0.0.1:17853:"}, {"X-Seen-Path", "/imprimir"}}},
        {"absolute form, no user info in the host",
         "GET http://u@127.0.0.1:17853 HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"X-Seen-Host", "127.0.0.1:17853"}, {"X-Seen-Path", ""}}},
        {"fold after a sound line",
         get("/", "X-Echo: X-F\r\nX-F: a\r\n\t\tb\r\n"),
         {{"X-Seen-Value", "a b"}}},
        {"fold onto an empty value",
         get("/", "X-Echo: X-F\r\nX-F:\r\n \r\n b\r\n"),
         {{"X-Seen-Value", "b"}}},
        {"trailers are not request fields",
         chunked("X-Read-Body: 10\r\nX-Echo: X-Trailer\r\n",
                 "2\r\nhi\r\n0\r\nX-Trailer: 1\r\n\r\n"),
         {{"X-Body", "hi"}, {"X-Seen-Value", ""}}},
    };
    return cases;
}

TEST_F(HttpServer, HandsTheHandlerTheRequestAsSent) {
    for (const ViewCase& c : viewCases()) {
        SCOPED_TRACE(c.label);
        RawClient client(patientPort());
        ASSERT_TRUE(client.send(c.request));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        for (const auto& [name, value] : c.seen) {
            // Presence is checked apart from the value, because get returns an empty string for a
            // missing header and several rows expect an empty value.
            EXPECT_TRUE(reply->has(name)) << name;
            EXPECT_EQ(reply->get(name), value) << name;
        }
    }
}

TEST_F(HttpServer, HandlerAnswersCarryOnlyFramingAndDate) {
    RawClient client(patientPort());
    // Both requests go out in one send, so the second answer may already lie in the client's
    // buffer when the first is read.
    ASSERT_TRUE(client.send(get("/", "X-Status: 201\r\n") + get("/", "X-Status: 204\r\n")));
    const auto created = client.readReply(5s);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201u);
    EXPECT_EQ(created->get("Content-Length"), "0");
    EXPECT_TRUE(created->has("Date"));
    EXPECT_FALSE(created->has("Content-Type"));
    EXPECT_FALSE(created->has("Connection"));
    const auto noContent = client.readReply(5s);
    ASSERT_TRUE(noContent);
    EXPECT_EQ(noContent->status, 204u);
    // A 204 has no body by definition, so it carries neither a length nor a coding, while the 201
    // before it states its length of 0.
    EXPECT_FALSE(noContent->has("Content-Length"));
    EXPECT_FALSE(noContent->has("Transfer-Encoding"));
    EXPECT_TRUE(noContent->has("Date"));
    expectServesNext(client);
}

// staysOpen is checked by use, not by the header alone: either another request is served on the
// connection or its end is seen.
struct PersistenceCase {
    std::string label;
    std::string request;
    std::string connection;  // the answer's Connection header, "" for none
    bool staysOpen;
};

const std::vector<PersistenceCase>& persistenceCases() {
    // The chunk size 40002 is hexadecimal for 262146, two bytes more than the 256 KiB that are
    // still drained. Only 5000 letters follow the large chunk lines, so those requests never
    // become complete and the answer has to come without the rest. Where Connection is spread over
    // lines or tokens, a close found in any of them wins over keep-alive.
    static const std::vector<PersistenceCase> cases = {
        {"HTTP/1.1", get("/"), "", true},
        {"HTTP/1.1 asking to close", get("/", "Connection: close\r\n"), "close", false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "close", false},
        {"HTTP/1.0 asking for keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "keep-alive", true},
        {"HTTP/1.1, close on a later line",
         get("/", "Connection: keep-alive\r\nConnection: close\r\n"), "close", false},
        {"HTTP/1.1, close as a later token", get("/", "Connection: x-thing, Close\r\n"), "close",
         false},
        {"HTTP/1.0, close on a later line",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "close", false},
        {"HTTP/1.0, keep-alive on a later line",
         "GET / HTTP/1.0\r\nConnection: x-thing\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive",
         true},
        {"a trailer cannot close", chunked("", "0\r\nConnection: close\r\n\r\n"), "", true},
        {"HTTP/1.2 kept as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "", true},
        // Too large to drain: not waited for, as an unread declared body is not.
        {"unread chunk of 2^64 - 1 bytes", chunked("", "ffffffffffffffff\r\n" + letters(5000)),
         "close", false},
        {"unread chunk of 2^64 - 4097 bytes", chunked("", "ffffffffffffefff\r\n" + letters(5000)),
         "close", false},
        {"HTTP/1.0 head ended by a bare line feed", "GET / HTTP/1.0\r\n\n", "close", false},
        {"unread chunk larger than a drain takes", chunked("", "40002\r\n" + letters(5000)),
         "close", false},
    };
    return cases;
}

TEST_F(HttpServer, KeepsConnectionsOpenOnlyWhenTheVersionAllows) {
    for (const PersistenceCase& c : persistenceCases()) {
        SCOPED_TRACE(c.label);
        RawClient client(patientPort());
        ASSERT_TRUE(client.send(c.request));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        // An empty expectation means no Connection header, because get gives an empty string for a
        // missing one.
        EXPECT_EQ(reply->get("Connection"), c.connection);
        if (c.staysOpen) {
            expectServesNext(client);
        } else {
            expectClosedSilently(client);
        }
    }
}

TEST_F(HttpServer, AnswersPipelinedRequestsInOrder) {
    RawClient client(patientPort());
    // The first is slow and the second leaves its body unread: neither may
    // let a later request overtake it or be read out of the body.
    const std::string smuggled = get("/smuggled");
    // The unread body of /2 is itself a complete request. If the server did not skip exactly that
    // many bytes, an answer for /smuggled would turn up before the one for /3. The body of /3 is
    // chunked and read, so both ways of getting past a body come before /4.
    ASSERT_TRUE(
        client.send(get("/1", "X-Sleep-Ms: 100\r\n") +
                    get("/2", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
                    smuggled + get("/3", "X-Read-Body: 16\r\nTransfer-Encoding: chunked\r\n") +
                    "3\r\nabc\r\n0\r\n\r\n" + get("/4")));
    for (const char* path : {"/1", "/2", "/3", "/4"}) {
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply) << "no answer for " << path;
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->get("X-Seen-Path"), path);
        EXPECT_FALSE(reply->has("Connection"));
    }
    std::string rest;
    // Timing out is the wanted result: the connection is still open after four answers and has
    // nothing further to say. A fifth answer would be in rest.
    EXPECT_EQ(client.readToEnd(&rest, 200ms), End::timedOut);
    EXPECT_EQ(rest, "");
}

// With "*" as target the request concerns the server and no path, so the layer answers with an
// empty 200, and the missing X-Seen-Method shows that it did so without the handler. The
// connection stays in use.
TEST_F(HttpServer, AnswersServerWideOptionsItself) {
    RawClient client(patientPort());
    ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto reply = client.readReply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->get("Content-Length"), "0");
    EXPECT_FALSE(reply->has("X-Seen-Method")) << "the handler was called";
    expectServesNext(client);
}

// An empty error means that the read succeeds, also where the body is empty; otherwise body is not
// compared.
struct BodyCase {
    std::string label;
    // Follows directly after the X-Read-Body line, so a row without header lines has to begin with
    // the blank line itself.
    std::string framingAndBody;  // header lines, blank line, body
    std::size_t limit;
    std::string body;   // as read, when it is read
    std::string error;  // X-Body-Error otherwise
};

// The sizes near 2^64 lie on both sides of a wrap. Adding 4096 to ffffffffffffefff gives the
// largest 64-bit number, while fffffffffffff000 plus 4096 is 0. The size with 17 digits has a
// leading zero and is accepted; 10000000000000000 does not fit and is a bad chunk.
const std::vector<BodyCase>& bodyCases() {
    // The trailer rows keep two bounds apart. 501 lines of "a:b" are 2505 bytes, well under 4 KiB,
    // so the number of lines alone refuses them. The 300 filler lines are few enough but 7090
    // bytes long, so there the size refuses them, and with another error.
    static const std::vector<BodyCase> cases = {
        {"no body", "\r\n", 10, "", ""},
        {"empty body", "Content-Length: 0\r\n\r\n", 10, "", ""},
        {"body at the limit", "Content-Length: 5\r\n\r\nhello", 5, "hello", ""},
        {"body over the limit", "Content-Length: 6\r\n\r\nhello!", 5, "", "body_limit"},
        {"chunked",
         "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 11,
         "hello world", ""},
        {"chunked with trailer",
         "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Trailer: 1\r\n\r\n", 11, "hi", ""},
        {"chunked over the limit",
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 10, "",
         "body_limit"},
        {"chunk extension of 4 KiB",
         "Transfer-Encoding: chunked\r\n\r\n5;a=" + std::string(4000, 'x') +
             "\r\nhello\r\n0\r\n\r\n",
         10, "hello", ""},
        {"chunk extension over 4 KiB",
         "Transfer-Encoding: chunked\r\n\r\n5;a=" + std::string(5000, 'x') +
             "\r\nhello\r\n0\r\n\r\n",
         10, "", "bad chunk"},
        {"quoted chunk extension over 4 KiB",
         "Transfer-Encoding: chunked\r\n\r\n5;a=\"" + std::string(5000, 'x') +
             "\"\r\nhello\r\n0\r\n\r\n",
         10, "", "bad chunk"},
        {"last chunk's extension over 4 KiB",
         "Transfer-Encoding: chunked\r\n\r\n0;a=" + std::string(5000, 'x') + "\r\n\r\n", 10, "",
         "bad chunk"},
        {"500 trailer lines",
         "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n" + repeated("a:b\r\n", 500) + "\r\n",
         10, "hi", ""},
        {"501 trailer lines",
         "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n" + repeated("a:b\r\n", 501) + "\r\n",
         10, "", "header limit exceeded"},
        {"trailers over 4 KiB",
         "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n" + headerLines(300, 8) + "\r\n", 10,
         "", "bad chunk"},
        {"head ended by a bare line feed", "Content-Length: 5\r\n\nhello", 5, "hello", ""},
        {"declared over the limit, read to its first byte past it",
         "Content-Length: 70000\r\n\r\n" + letters(65537), 65536, "", "body_limit"},
        {"declared one byte over the limit", "Content-Length: 6\r\n\r\nhello!", 5, "",
         "body_limit"},
        // Chunk sizes the client sets near 2^64: the framing bound must not
        // wrap, and the read ends at the first byte past the limit.
        {"chunk of 2^64 - 1 bytes",
         "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n" + letters(70000), 65536, "",
         "body_limit"},
        {"chunk of 2^64 - 1 bytes in 17 digits",
         "Transfer-Encoding: chunked\r\n\r\n0ffffffffffffffff\r\n" + letters(70000), 65536, "",
         "body_limit"},
        {"chunk of 2^64 - 4097 bytes",
         "Transfer-Encoding: chunked\r\n\r\nffffffffffffefff\r\n" + letters(70000), 65536, "",
         "body_limit"},
        {"chunk of 2^64 - 4096 bytes",
         "Transfer-Encoding: chunked\r\n\r\nfffffffffffff000\r\n" + letters(70000), 65536, "",
         "body_limit"},
        {"chunk of 2^64 - 4098 bytes",
         "Transfer-Encoding: chunked\r\n\r\nffffffffffffeffe\r\n" + letters(70000), 65536, "",
         "body_limit"},
        {"chunk of 2^64 - 1 bytes, small limit",
         "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n" + letters(100), 10, "",
         "body_limit"},
        {"chunk of 2^64 bytes", "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhello", 10,
         "", "bad chunk"},
    };
    static const std::vector<BodyCase> all = [] {
        std::vector<BodyCase> rows = cases;
        for (std::size_t chunk = 1; chunk <= 64; ++chunk) {
            // The limit equals the size of the body, so these rows would also fail if the last
            // permitted byte were counted as one too many.
            rows.push_back({"body in chunks of " + std::to_string(chunk),
                            "Transfer-Encoding: chunked\r\n\r\n" + inChunks(smallChunksBody, chunk),
                            smallChunksBody, letters(smallChunksBody), ""});
            // The same chunk sizes with a body of 100 bytes, which in chunks of one byte is 605
            // bytes of framing and data against 30005 for the long one.
            rows.push_back({"short body in chunks of " + std::to_string(chunk),
                            "Transfer-Encoding: chunked\r\n\r\n" + inChunks(100, chunk), 100,
                            letters(100), ""});
        }
        return rows;
    }();
    return all;
}

// A body that was read to its end leaves the connection ready for the next request. After a failed
// read the place where the next request would begin is not reached, so the answer must say close
// and the connection must end.
TEST_F(HttpServer, ReadsBodiesUpToTheHandlersLimit) {
    for (const BodyCase& c : bodyCases()) {
        SCOPED_TRACE(c.label);
        RawClient client(patientPort());
        // The row supplies the end of the head and the body, so the whole request goes out in one
        // send.
        ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: h\r\nX-Read-Body: " +
                                std::to_string(c.limit) + "\r\n" + c.framingAndBody));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        if (c.error.empty()) {
            EXPECT_EQ(reply->status, 200u);
            EXPECT_EQ(reply->get("X-Body-Size"), std::to_string(c.body.size()));
            // The handler leaves X-Body out above 64 bytes, and a missing header reads as empty;
            // for the long rows the size is then the only check of the content.
            EXPECT_EQ(reply->get("X-Body"), c.body.size() <= 64 ? c.body : "");
            EXPECT_FALSE(reply->has("X-Body-Error")) << reply->get("X-Body-Error");
            expectServesNext(client);
        } else {
            EXPECT_EQ(reply->status, 400u);
            EXPECT_EQ(reply->get("X-Body-Error"), c.error);
            EXPECT_EQ(reply->get("Connection"), "close");
            expectClosedSilently(client);
        }
    }
}

// Three cases: a body that is asked for and fits, one that is asked for and is too long, and one
// that is not asked for. readReply returns an interim 100 as a reply of its own, so the first
// reply tells whether the go-ahead was sent.
TEST_F(HttpServer, SendsContinueOnlyWhenTheHandlerReadsTheBody) {
    {
        SCOPED_TRACE("handler reads");
        RawClient client(patientPort());
        // Taken before the request is sent, so the measured time covers the handler's whole pause
        // of 300 ms; the check below asks for 250.
        const auto sent = Clock::now();
        ASSERT_TRUE(client.send(
            "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
            "X-Sleep-Ms: 300\r\nX-Read-Body: 5\r\n\r\n"));
        const auto interim = client.readReply(5s);
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100u);
        // The handler pauses before it reads, so an early go-ahead shows here.
        EXPECT_GE(Clock::now() - sent, 250ms);
        // The body is sent only after the 100 has come, as a client that waits for the go-ahead
        // does.
        ASSERT_TRUE(client.send("hello"));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->get("X-Body"), "hello");
        expectServesNext(client);
    }
    {
        // Read, as any body is, up to its first byte past the limit.
        SCOPED_TRACE("handler reads a declared body over its limit");
        RawClient client(patientPort());
        ASSERT_TRUE(client.send(
            "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 70000\r\n"
            "X-Read-Body: 65536\r\n\r\n"));
        const auto interim = client.readReply(5s);
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100u);
        // One byte more than the limit of 65536. The remaining 4463 of the 70000 declared bytes
        // are never sent, so the answer may not wait for them.
        ASSERT_TRUE(client.send(letters(65537)));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400u);
        EXPECT_EQ(reply->get("X-Body-Error"), "body_limit");
        EXPECT_EQ(reply->get("Connection"), "close");
    }
    {
        SCOPED_TRACE("handler does not read");
        RawClient client(patientPort());
        ASSERT_TRUE(client.send(
            "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        // The first reply is the final 200, not a 100. The connection then has to close, because a
        // client that was given no go-ahead may send the body or leave it out, and the next bytes
        // could be either.
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->get("Connection"), "close");
        expectClosedSilently(client);
    }
}

TEST_F(HttpServer, DiscardsSmallUnreadBodiesAndClosesAfterLargeOnes) {
    // Written out here as 262144 bytes, so a change of the server's own bound makes this test
    // fail.
    constexpr std::size_t keptAtMost = 256 * 1024;
    // The body is made of requests, so taking any of it for the next request
    // shows as an answer for the wrong path.
    const auto bodyOf = [](std::size_t size) {
        std::string body;
        while (body.size() < size) body += get("/smuggled");
        // Cut to the exact size, which usually ends the body inside a request; for a size of 1
        // only the "G" is left.
        body.resize(size);
        return body;
    };
    // The smallest body, the bound itself, one byte more, and a body of 1 MiB, which is far beyond
    // it.
    for (const std::size_t size : {std::size_t{1}, keptAtMost, keptAtMost + 1, 4 * keptAtMost}) {
        SCOPED_TRACE("unread body of " + std::to_string(size));
        RawClient client(patientPort());
        ASSERT_TRUE(client.send(get("/", "Content-Length: " + std::to_string(size) + "\r\n") +
                                bodyOf(size)));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        if (size <= keptAtMost) {
            EXPECT_FALSE(reply->has("Connection"));
            expectServesNext(client);
        } else {
            EXPECT_EQ(reply->get("Connection"), "close");
            expectClosedSilently(client);
        }
    }
    {
        SCOPED_TRACE("unread chunked body");
        RawClient client(patientPort());
        // The chunk's content is the beginning of a request line. If it stayed in the stream, the
        // next request would begin with "GET GET /next" and be refused.
        ASSERT_TRUE(
            client.send(get("/", "Transfer-Encoding: chunked\r\n") + "4\r\nGET \r\n0\r\n\r\n"));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->has("Connection"));
        expectServesNext(client);
    }
}

TEST_F(HttpServer, AnswersAtOnceWhenADeclaredBodyIsTooLargeToKeep) {
    // The rest of the body is never sent: an answer that waited for it would
    // come only at the read deadline, long after this test's wait. A handler
    // that reads has the body up to its first byte past the limit.
    for (const bool handlerReads : {true, false}) {
        SCOPED_TRACE(handlerReads ? "handler reads" : "handler does not read");
        RawClient client(patientPort());
        // When the handler reads, 65537 of the 300000 declared bytes are sent, one more than its
        // limit; otherwise none are. In both cases the request remains incomplete.
        ASSERT_TRUE(client.send(get("/", std::string(handlerReads ? "X-Read-Body: 65536\r\n" : "") +
                                             "Content-Length: 300000\r\n") +
                                (handlerReads ? letters(65537) : "")));
        // The wait of 2 s is shorter than this server's read time-out of 5 s, so an answer that
        // came only at the deadline would be missed here.
        const auto reply = client.readReply(2s);
        ASSERT_TRUE(reply) << "the answer waited for the body";
        EXPECT_EQ(reply->status, handlerReads ? 400u : 200u);
        EXPECT_EQ(reply->get("X-Body-Error"), handlerReads ? "body_limit" : "");
        EXPECT_EQ(reply->get("Connection"), "close");
    }
}

TEST_F(HttpServer, AnswersAClientStillSendingAnOversizedBody) {
    // 2 MiB go out in eight pieces of 256 KiB. The first piece already holds the byte that passes
    // the limit of 65536, so the answer is due while seven pieces are still to be sent.
    const std::size_t size = 2 * 1024 * 1024;
    RawClient client(patientPort());
    ASSERT_TRUE(
        client.send("POST /big HTTP/1.1\r\nHost: h\r\nX-Read-Body: 65536\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n"));
    // Sent in pieces, so the client is still sending well after the answer,
    // and read only at the end, as a simple client would.
    const std::string piece(256 * 1024, 'x');
    for (std::size_t sent = 0; sent < size; sent += piece.size()) {
        // If a server closes while unread data keeps arriving, TCP answers with a reset, and the
        // client can lose a reply it has not read yet. These sends succeed only as long as the
        // server goes on taking the rest of the body after its answer.
        ASSERT_TRUE(client.send(piece)) << "the server reset the connection after " << sent;
        std::this_thread::sleep_for(5ms);
    }
    const auto reply = client.readReply(5s);
    ASSERT_TRUE(reply) << "the answer was lost";
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->get("X-Body-Error"), "body_limit");
    EXPECT_EQ(reply->get("Connection"), "close");
    // Tells the server that nothing more will come, so it can finish. The end must then be an
    // orderly close, not a reset.
    client.shutdownSend();
    EXPECT_EQ(client.readToEnd(nullptr, 5s), End::closed);
}

// Three ways of not finishing a head: sending nothing, stopping halfway, and sending without end.
// In none of them is an answer due, so the client may see only the end of the connection.
TEST_F(HttpServer, EndsAnIncompleteHeadSilentlyAtTheReadDeadline) {
    {
        SCOPED_TRACE("nothing sent");
        const auto connecting = Clock::now();  // before the accept the deadline counts from
        RawClient client(hastyPort());
        expectClosedSilently(client);
        // The lower bound shows that the connection was ended by the deadline and not at once.
        EXPECT_GE(Clock::now() - connecting, hastyRead);
    }
    {
        SCOPED_TRACE("head stops short");
        RawClient client(hastyPort());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n"));
        expectClosedSilently(client);
    }
    {
        // Bytes that keep coming do not extend the deadline.
        SCOPED_TRACE("head trickles in");
        RawClient client(hastyPort());
        const auto connected = Clock::now();
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: "));
        std::string received;
        End end = End::timedOut;
        // One byte is sent per round and the read of 20 ms sets the pace. The loop ends when the
        // read reports an end, when a send fails, or after 5 s, which is ten times the read
        // deadline.
        while (end == End::timedOut && Clock::now() - connected < 5s && client.send("a")) {
            std::string more;
            end = client.readToEnd(&more, 20ms);
            received += more;
        }
        EXPECT_LT(Clock::now() - connected, 5s) << "the trickle kept the connection open";
        EXPECT_EQ(received, "");
    }
}

TEST_F(HttpServer, GivesEachKeptRequestItsOwnDeadlineAndClosesIdleOnes) {
    RawClient client(hastyPort());
    const auto connected = Clock::now();
    // Together the requests take longer than one read deadline, each alone less.
    for (int i = 0; i < 4; ++i) {
        // Three pauses of 200 ms make 600 ms, more than the 500 ms of one read deadline, so a
        // deadline counted from the start of the connection would cut the last request off.
        if (i > 0) std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(client.send(get("/" + std::to_string(i))));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply) << "request " << i << " was not answered";
        EXPECT_EQ(reply->get("X-Seen-Path"), "/" + std::to_string(i));
        EXPECT_FALSE(reply->has("Connection"));
    }
    // Confirms the premise: if the requests had fitted into one deadline, the test would have
    // proved nothing.
    EXPECT_GT(Clock::now() - connected, hastyRead);
    // Loosely bounded: the server's idle time starts a little before the
    // answer is seen here, by however long this thread was kept waiting.
    const auto answered = Clock::now();
    expectClosedSilently(client);
    // Half of the 500 ms must have passed, which is enough to tell a connection kept idle from one
    // closed right after its last answer.
    EXPECT_GE(Clock::now() - answered, hastyRead / 2);
}

// Three of ten declared bytes are sent. A handler that reads gets the time-out as the error of its
// read and answers 400. For one that does not read, the answer remains its 200, but the rest of
// the body cannot be skipped, so that answer says close too.
TEST_F(HttpServer, ClosesAfterABodyThatIsNotInByTheReadDeadline) {
    for (const bool handlerReads : {true, false}) {
        SCOPED_TRACE(handlerReads ? "handler reads" : "handler does not read");
        RawClient client(hastyPort());
        ASSERT_TRUE(client.send(get("/", std::string(handlerReads ? "X-Read-Body: 100\r\n" : "") +
                                             "Content-Length: 10\r\n") +
                                "abc"));
        const auto reply = client.readReply(5s);
        ASSERT_TRUE(reply);
        if (handlerReads) {
            EXPECT_EQ(reply->status, 400u);
            EXPECT_EQ(reply->get("X-Body-Error"), "timeout");
        } else {
            EXPECT_EQ(reply->status, 200u);
        }
        EXPECT_EQ(reply->get("Connection"), "close");
        expectClosedSilently(client);
    }
}

TEST_F(HttpServer, DropsTheAnswerOfAHandlerSlowerThanTheWriteDeadline) {
    RawClient client(hastyPort());
    // The handler sleeps 1500 ms against a write deadline of 1000 ms, so its answer is ready only
    // when it may no longer be sent, and the client sees the end without one byte.
    ASSERT_TRUE(client.send(
        get("/", "X-Sleep-Ms: " + std::to_string((hastyWrite + 500ms).count()) + "\r\n")));
    expectClosedSilently(client);
}

// The handler is held by two promises: entered tells the test that the request is being handled,
// and release lets it finish. The stop therefore falls in the middle of a request, which must
// still be answered before the connection and the listener close.
TEST_F(HttpServer, StopsAfterTheRequestUnderWayAndClosesTheListener) {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    ASSERT_TRUE(listener) << listener.error().message();
    // Read while the listener is still here; the thread below moves it away.
    const std::uint16_t port = listener->port();
    std::stop_source stop;
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future keeps the lambda copyable, which a plain future would not.
    const http::ServerSettings settings{
        [&, released = release.get_future().share()](http::Response& response,
                                                     http::Request& request) {
            // A promise can be fulfilled once, so this handler is good for a single request; a
            // second call would throw.
            entered.set_value();
            released.wait_for(5s);  // still handling when the stop comes
            reportingHandler(response, request);
        },
        patientRead, patientWrite};
    std::future<http::error_code> served = std::async(std::launch::async, [&] {
        return http::serve(std::move(*listener), settings, stop.get_token());
    });
    // Whatever fails below, serve() is stopped before its future is waited for.
    const struct StopAtExit {
        std::stop_source& stop;
        // Destroyed before served, which is declared earlier. The future from std::async waits in
        // its destructor for serve() to return, so without this request an ASSERT that leaves the
        // test early would hang there.
        ~StopAtExit() { stop.request_stop(); }
    } stopAtExit{stop};

    RawClient client(port);
    ASSERT_TRUE(client.send(get("/under-way")));
    // Waits until the handler has been entered; a stop that came earlier could find no request
    // under way.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    stop.request_stop();
    // Only after the stop, so that the answer is written by a server that has already been told to
    // end.
    release.set_value();
    const auto reply = client.readReply(5s);
    ASSERT_TRUE(reply) << "the request under way was not answered";
    EXPECT_EQ(reply->get("X-Seen-Path"), "/under-way");
    expectClosedSilently(client);
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready) << "serve() did not return";
    // A stop is reported as operation_aborted, which sets it apart from the failures of the
    // listener tested below.
    EXPECT_EQ(served.get(), boost::asio::error::operation_aborted);
    EXPECT_FALSE(RawClient(port).connected()) << "the listener is still open";
}

// Looks at the order of two events: the end of the handler and the return of serve(). The thread
// that runs serve() reads the handled flag right after the return, so the result of its future
// tells whether the handler had finished by then.
TEST_F(HttpServer, ReturnsOnlyOnceTheConnectionsItStartedHaveEnded) {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    ASSERT_TRUE(listener) << listener.error().message();
    const std::uint16_t port = listener->port();
    std::stop_source stop;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> handled{false};
    const http::ServerSettings settings{[&, released = release.get_future().share()](
                                            http::Response& response, http::Request& request) {
                                            entered.set_value();
                                            released.wait_for(10s);
                                            reportingHandler(response, request);
                                            // Set as the handler's last step, so a true value
                                            // means that it had nothing left to do but return.
                                            handled = true;
                                        },
                                        patientRead, patientWrite};
    // Whether the handler had returned when serve() did.
    std::future<bool> served = std::async(std::launch::async, [&] {
        http::serve(std::move(*listener), settings, stop.get_token());
        return handled.load();
    });
    const struct StopAtExit {
        std::stop_source& stop;
        // As in the test before, the stop has to be requested before the future's destructor waits
        // for the thread.
        ~StopAtExit() { stop.request_stop(); }
    } stopAtExit{stop};

    RawClient client(port);
    ASSERT_TRUE(client.send(get("/under-way")));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    stop.request_stop();
    // Time for a serve() that does not wait for its connections to return
    // while the handler is still held; one that waits stays until released.
    served.wait_for(200ms);
    release.set_value();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "serve() did not return";
    // The return value was fixed at the moment serve() came back, so the time this test takes to
    // ask for it does not matter.
    EXPECT_TRUE(served.get()) << "serve() returned while a connection was still being served";
    const auto reply = client.readReply(5s);
    ASSERT_TRUE(reply) << "the request under way was not answered";
    EXPECT_EQ(reply->get("X-Seen-Path"), "/under-way");
}

// The listener serve() runs on, with accepts that fail as a test says: each
// accept takes the next step of the script, a failure or (an empty error)
// a real accept; once the script is done, every accept is real. Pauses are
// noted, in milliseconds, instead of waited.
class ScriptedListener {
public:
    ScriptedListener(os::Listener real, std::vector<http::error_code> script)
        : real_(std::move(real)), script_(std::move(script)) {}

    boost::system::result<os::Socket> accept() {
        if (next_ < script_.size()) {
            // The step is used up whether or not it fails. An empty error converts to false and
            // falls through to the real accept, which is how a script places a success between two
            // failures.
            if (const http::error_code failure = script_[next_++]) {
                return failure;
            }
        }
        return real_.accept();
    }
    void pause(Clock::duration length) {
        // Returning at once lets the loop try again without delay, so a test can check a schedule
        // of several seconds in a moment.
        pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(length).count());
    }
    void interrupt() { real_.interrupt(); }
    void close() { real_.close(); }

    // Read once serving has returned.
    const std::vector<std::int64_t>& pauses() const { return pauses_; }

private:
    os::Listener real_;
    std::vector<http::error_code> script_;
    std::size_t next_ = 0;
    // Filled by the serving thread without a lock, which is why it may be read only after the loop
    // has returned.
    std::vector<std::int64_t> pauses_;
};

os::Listener loopbackListener() {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    if (!listener) {
        // Throws because GoogleTest's ASSERT macros can be used only in functions that return
        // nothing. The exception fails the test that called.
        throw std::runtime_error("cannot bind: " + listener.error().message());
    }
    return std::move(*listener);
}

// The accept loop on a ScriptedListener, on a thread of its own; stopped, and
// waited for, when this ends.
class ScriptedServing {
public:
    // The thread starts while result_ is being initialised and at once uses the listener, the
    // settings, the stop source and the thread start, so those members must be complete before it.
    // The script is used up from the first accept on.
    ScriptedServing(os::Listener listener, std::vector<http::error_code> script,
                    http::detail::ThreadStart startThread = http::detail::startDetached)
        : listener_(std::move(listener), std::move(script)),
          startThread_(std::move(startThread)),
          result_(std::async(std::launch::async, [this] {
              return http::detail::serveOn(listener_, settings_, stop_.get_token(), startThread_);
          })) {}
    // Only asks for the stop. The waiting happens as the members are destroyed: result_ goes
    // first, and its destructor blocks until the loop has returned, while the members the loop
    // uses still exist.
    ~ScriptedServing() { stop(); }

    void stop() { stop_.request_stop(); }
    // What the loop returned, or nullopt while it still serves after 5 s.
    std::optional<http::error_code> result() {
        // Once a value has been returned the future is empty, so a test may ask again only after a
        // nullopt.
        if (result_.wait_for(5s) != std::future_status::ready) {
            return std::nullopt;
        }
        return result_.get();
    }
    const ScriptedListener& listener() const { return listener_; }

private:
    const http::ServerSettings settings_{reportingHandler, patientRead, patientWrite};
    std::stop_source stop_;
    ScriptedListener listener_;
    http::detail::ThreadStart startThread_;
    std::future<http::error_code> result_;  // last: its thread uses the others
};

// Builds the error from a plain errno number, as is done for ENFILE in the table below.
http::error_code systemError(int number) {
    return {number, boost::system::system_category()};
}

// The script has one failure and after it the accepts are real. After a temporary failure the loop
// must pause once, for 5 ms, and then serve the client that was waiting. After a lasting one it
// must return that very error, without a pause and without having been told to stop.
TEST_F(HttpServer, GoesOnAcceptingOnlyAfterFailuresThatSayNothingOfTheListener) {
    namespace error = boost::asio::error;
    struct Case {
        const char* label;
        http::error_code failure;
        bool temporary;
    };
    const Case cases[] = {
        {"a client reset in the backlog", error::connection_aborted, true},
        {"a client reset, as some systems report it", error::connection_reset, true},
        {"interrupted by a signal", error::interrupted, true},
        {"the client gone since the wait", error::would_block, true},
        {"no descriptor left in the process", error::no_descriptors, true},
        {"no descriptor left in the system", systemError(ENFILE), true},
        {"no buffer space", error::no_buffer_space, true},
        {"no memory", error::no_memory, true},
        {"the listener closed under the loop", error::bad_descriptor, false},
        {"the socket no longer listening", error::invalid_argument, false},
        {"not a socket", error::not_socket, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        os::Listener listener = loopbackListener();
        const std::uint16_t port = listener.port();
        // Already waiting when the failure comes, so the accept after it has
        // a connection to take.
        RawClient client(port);
        ASSERT_TRUE(client.send(get("/after-the-failure")));
        ScriptedServing serving(std::move(listener), {c.failure});
        if (c.temporary) {
            const auto reply = client.readReply(5s);
            ASSERT_TRUE(reply) << "the client after the failure was not served";
            EXPECT_EQ(reply->get("X-Seen-Path"), "/after-the-failure");
            client.shutdownSend();  // so the connection ends now, not at its read time-out
            serving.stop();
            // The loop ended because of the stop, so the failure it lived through is not what it
            // reports.
            EXPECT_EQ(serving.result(), http::error_code(error::operation_aborted));
            EXPECT_EQ(serving.listener().pauses(), std::vector<std::int64_t>{5});
        } else {
            EXPECT_EQ(serving.result(), c.failure) << "still serving after a lasting failure";
            EXPECT_TRUE(serving.listener().pauses().empty());
            // The client was never accepted. Closing the listener ends the connections in its
            // backlog, so the client must see an end and not wait until its time-out.
            EXPECT_NE(client.readToEnd(nullptr, 5s), End::timedOut)
                << "the waiting client was left open";
        }
        // The listener must be closed in both cases, after a stop as well as after a failure.
        EXPECT_FALSE(RawClient(port).connected()) << "the listener is still open";
    }
}

TEST_F(HttpServer, DoublesThePauseWithEachFailedAcceptInARowAndStartsAgainAfterASuccess) {
    // Ten failures in a row, one real accept, one more failure; after the script the accepts are
    // real again. The first client is taken at the eleventh step and the second after the twelfth.
    std::vector<http::error_code> script(10, boost::asio::error::no_descriptors);
    script.push_back({});  // the first client
    script.push_back(boost::asio::error::no_descriptors);
    os::Listener listener = loopbackListener();
    const std::uint16_t port = listener.port();
    ScriptedServing serving(std::move(listener), script);
    // Both clients can connect while the accepts still fail, because the system completes the
    // handshake for a listening socket before it is accepted.
    RawClient first(port);
    RawClient second(port);
    ASSERT_TRUE(first.send(get("/first")));
    ASSERT_TRUE(second.send(get("/second")));
    for (RawClient* client : {&first, &second}) {
        const auto reply = client->readReply(5s);
        ASSERT_TRUE(reply) << "a client after the failures was not served";
        EXPECT_EQ(reply->status, 200u);
        client->shutdownSend();  // so the connection ends now, not at its read time-out
    }
    serving.stop();
    EXPECT_EQ(serving.result(), http::error_code(boost::asio::error::operation_aborted));
    // Doubling 5 gives 640 at the eighth failure. The next step would be 1280 and is held at 1000,
    // and so is the tenth. The 5 at the end follows the successful accept, which starts the row
    // again. Really waited for, these pauses would take 3280 ms.
    const std::vector<std::int64_t> pauses{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 5};
    EXPECT_EQ(serving.listener().pauses(), pauses);
}

// A thread start that fails as std::thread does when the system gives no
// thread, for its first `failures` calls, then starts them; `calls` counts.
http::detail::ThreadStart failingThreadStart(int failures, std::atomic<int>& calls) {
    return [failures, &calls](std::function<void()> body) {
        // Counts the call before it compares, so with 3 failures the calls 1 to 3 throw and the
        // fourth starts a thread. The counter is held by reference and has to outlive the serving
        // that uses this.
        if (++calls <= failures) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        http::detail::startDetached(std::move(body));
    };
}

// The first connection is accepted before there is a thread for it. It must be kept while the
// start is tried again, and the second client must stay in the backlog until then, so both are
// answered in the end.
TEST_F(HttpServer, AConnectionWithNoThreadWaitsForOneAndTheBacklogWithIt) {
    os::Listener listener = loopbackListener();
    const std::uint16_t port = listener.port();
    RawClient first(port);
    RawClient second(port);
    ASSERT_TRUE(first.send(get("/first")));
    ASSERT_TRUE(second.send(get("/second")));
    std::atomic<int> calls{0};
    ScriptedServing serving(std::move(listener), {}, failingThreadStart(3, calls));
    for (const auto& [client, path] :
         {std::pair{&first, "/first"}, std::pair{&second, "/second"}}) {
        const auto reply = client->readReply(5s);
        ASSERT_TRUE(reply) << path << " was dropped instead of waiting for a thread";
        EXPECT_EQ(reply->get("X-Seen-Path"), path);
        client->shutdownSend();  // so the connection ends now, not at its read time-out
    }
    serving.stop();
    EXPECT_EQ(serving.result(), http::error_code(boost::asio::error::operation_aborted));
    // Three starts that failed, the one that succeeded for the first client, and one for the
    // second. Trying again therefore repeats the start and does not take another connection.
    EXPECT_EQ(calls, 5);
    // A failed thread start is followed by the same growing pauses as a failed accept, and there
    // is one for each of the three failures.
    EXPECT_EQ(serving.listener().pauses(), (std::vector<std::int64_t>{5, 10, 20}));
}

TEST_F(HttpServer, AStopEndsTheWaitForAThreadAndClosesTheConnection) {
    os::Listener listener = loopbackListener();
    const std::uint16_t port = listener.port();
    RawClient client(port);
    ASSERT_TRUE(client.send(get("/never")));
    std::atomic<int> calls{0};
    // So many failures that no thread is ever started within the test; the request cannot be
    // handled, and only the stop can end the wait.
    ScriptedServing serving(std::move(listener), {}, failingThreadStart(1'000'000'000, calls));
    // Waits until the loop has tried three times, for 5 s at most, so the stop falls into the
    // retries. The pauses are only noted, so this takes little time.
    for (auto until = Clock::now() + 5s; calls < 3 && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    serving.stop();
    EXPECT_EQ(serving.result(), http::error_code(boost::asio::error::operation_aborted));
    std::string received;
    EXPECT_NE(client.readToEnd(&received, 5s), End::timedOut) << "the waiting client was left open";
    // The connection was accepted but never served, so the client sees it end without an answer.
    EXPECT_EQ(received, "");
    const auto& pauses = serving.listener().pauses();
    ASSERT_GE(pauses.size(), 3u);
    // Only the first three pauses are compared, because how often the loop tries before the stop
    // reaches it differs from run to run.
    EXPECT_EQ(std::vector<std::int64_t>(pauses.begin(), pauses.begin() + 3),
              (std::vector<std::int64_t>{5, 10, 20}));
    EXPECT_FALSE(RawClient(port).connected()) << "the listener is still open";
}

// Every table above, fed through the connection from memory: whole, cut once
// at every byte, and cut at every byte at once; cut at random places where
// the input is large. Each request is followed by another, so whether the
// connection was kept shows too. The answers must not depend on the cuts.
struct ReplayCase {
    std::string label;
    std::string input;
};

std::vector<ReplayCase> replayCases() {
    std::vector<ReplayCase> cases;
    // A refusal ends the connection, so nothing follows it: an unfinished
    // head must be answered as it stands.
    for (const RawCase& c : rawCases()) {
        // The rows that expect 200 are followed by a request whose answer shows whether the first
        // one was left at the right byte.
        cases.push_back({c.label, c.request + (c.status == 200 ? get("/next") : "")});
    }
    for (const ViewCase& c : viewCases()) cases.push_back({c.label, c.request + get("/next")});
    for (const PersistenceCase& c : persistenceCases()) {
        // Rows that close get a following request as well. Whether it is answered may not depend
        // on how the bytes were cut.
        cases.push_back({c.label, c.request + get("/next")});
    }
    for (const BodyCase& c : bodyCases()) {
        // Puts the request together just as the socket test for bodies does, so the rows mean the
        // same in both.
        cases.push_back(
            {c.label, "POST /b HTTP/1.1\r\nHost: h\r\nX-Read-Body: " + std::to_string(c.limit) +
                          "\r\n" + c.framingAndBody + get("/next")});
    }
    // Four requests in a row: no body, an unread body with a length, a chunked body that is read,
    // and no body again.
    cases.push_back({"pipelined", get("/1") + get("/2", "Content-Length: 3\r\n") + "abc" +
                                      chunked("X-Read-Body: 9\r\n", "3\r\nabc\r\n0\r\n\r\n") +
                                      get("/4")});
    cases.push_back(
        {"split last chunk", chunked("X-Read-Body: 9\r\n", "2\r\nhi\r\n0\r\n\r\n") + get("/next")});
    cases.push_back(
        {"trailer", chunked("", "0\r\nX-T: 1\r\nConnection: close\r\n\r\n") + get("/next")});
    cases.push_back({"folded header", get("/", "X-Echo: X-F\r\nX-F: a\r\n b\r\n") + get("/next")});
    // Beast's meaning of these values comes from the whole field, however split.
    cases.push_back(
        {"Content-Length folded onto an empty line",
         get("/", "X-Read-Body: 9\r\nContent-Length:\r\n 5\r\n") + "hello" + get("/next")});
    cases.push_back(
        {"Connection folded on", get("/", "Connection: keep-alive,\r\n close\r\n") + get("/next")});
    cases.push_back(
        {"Transfer-Encoding folded on",
         get("/", "Transfer-Encoding: gzip,\r\n chunked\r\n") + "0\r\n\r\n" + get("/next")});
    // 2000 lines of five bytes are 10000 bytes of folding, so this input is long enough to be cut
    // at random places.
    cases.push_back(
        {"long fold of blank lines",
         get("/", "X-Echo: X-F\r\nX-F: a\r\n" + repeated(" \t \r\n", 2000)) + get("/next")});
    // Nothing follows this request, because an extension of 5000 bytes makes the read fail and so
    // ends the connection.
    cases.push_back({"long chunk extension",
                     chunked("X-Read-Body: 9\r\n",
                             "5;a=" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n")});
    cases.push_back(
        {"long trailers", chunked("", "0\r\n" + headerLines(300, 8) + "\r\n") + get("/next")});
    cases.push_back({"100-continue",
                     "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                     "X-Read-Body: 5\r\nContent-Length: 5\r\n\r\nhello" +
                         get("/next")});
    cases.push_back({"100-continue, declared over the limit",
                     "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nX-Read-Body: 65536\r\n"
                     "Content-Length: 70000\r\n\r\n" +
                         letters(70000) + get("/next")});
    return cases;
}

// late is the part of the output that had to wait for the input's end. It is empty when the
// connection answered everything from the bytes it had been given.
struct Played {
    std::string answer;  // what a client would read back, with the dates taken out
    std::string late;    // what was written after a read found the input exhausted
};

Played play(std::string_view input, std::vector<std::size_t> cuts,
            test::MemoryStream::InputEnd end = test::MemoryStream::InputEnd::eof) {
    // The time-outs of 60 s keep the clock out of the replay; a deadline is met only where the
    // stream is told to report one.
    static const http::ServerSettings settings{reportingHandler, 60s, 60s};
    http::detail::BasicConnection<test::MemoryStream> connection(settings);
    // The input, its cuts and what a read finds after the last byte are all set before serve runs,
    // since it goes through the whole connection in one call.
    connection.io().play(input, std::move(cuts), end);
    connection.serve(http::Clock::now());
    const std::string& answered = connection.io().answered();
    // The date depends on when an answer is written, so two runs of the same input could differ in
    // it. The value is cut out, but the name stays, so a missing Date still shows.
    static const std::regex date("Date: [^\r]*\r\n");
    // late is taken from the raw output, before the dates are removed, because the position refers
    // to that.
    return {std::regex_replace(answered, date, "Date\r\n"),
            answered.substr(connection.io().answeredBeforeTheEnd())};
}

std::string replay(std::string_view input, std::vector<std::size_t> cuts) {
    return play(input, std::move(cuts)).answer;
}

// The ways an input of `size` bytes is cut into reads: once at every byte,
// and at every byte at once; where the input is large, at random places
// instead of once at every byte.
std::vector<std::vector<std::size_t>> cutsFor(std::size_t size, std::minstd_rand& random) {
    constexpr std::size_t cutEverywhereUpTo = 4096;
    std::vector<std::vector<std::size_t>> all;
    if (size <= cutEverywhereUpTo) {
        // An input of n bytes yields n - 1 single cuts, each replaying the whole input, so the
        // work grows with the square of the size. That is why the bound of 4096 bytes is there.
        for (std::size_t at = 1; at < size; ++at) all.push_back({at});
    } else {
        for (int round = 0; round < 24; ++round) {
            std::vector<std::size_t> cuts;
            // In the first 12 rounds the remainder by 1 is 0, which gives a single cut; the other
            // 12 rounds have 1 to 64.
            const std::size_t count = 1 + random() % (round < 12 ? 1 : 64);
            // Gives places from 1 to size - 1, so neither the very beginning nor the end is
            // chosen. The same place can come up twice.
            for (std::size_t i = 0; i < count; ++i) cuts.push_back(1 + random() % (size - 1));
            std::sort(cuts.begin(), cuts.end());
            all.push_back(std::move(cuts));
        }
    }
    std::vector<std::size_t> everyByte(size);
    // For three bytes this is 1, 2, 3: a read ends after each byte, the last one included.
    for (std::size_t at = 0; at < size; ++at) everyByte[at] = at + 1;
    all.push_back(std::move(everyByte));
    return all;
}

std::string describe(const std::vector<std::size_t>& cuts) {
    // A random list has at most 64 cuts, so a longer one can only be the list with a cut at every
    // byte. For an input of up to 64 bytes even that list is written out.
    if (cuts.size() > 64) return "a byte per read";
    std::string where = "cut at";
    for (const std::size_t at : cuts) where += " " + std::to_string(at);
    return where;
}

TEST_F(HttpServer, AnswersTheSameHoweverTheBytesArrive) {
    // A fixed seed gives the same cuts in each run, so a failure can be repeated.
    std::minstd_rand random(17853);
    for (const ReplayCase& c : replayCases()) {
        SCOPED_TRACE(c.label);
        // The uncut input is the reference. What the answers should say is checked elsewhere
        // through sockets; here they only have to be equal, so an error common to all cuts would
        // not show.
        const std::string whole = replay(c.input, {});
        ASSERT_NE(whole, "") << "no answer at all";
        for (const auto& cuts : cutsFor(c.input.size(), random)) {
            ASSERT_EQ(replay(c.input, cuts), whole) << describe(cuts);
        }
    }
}

// A body over the handler's limit is read before it is judged, up to its
// first byte past the limit, even when its declared length already tells,
// and answered once that byte is in.
TEST_F(HttpServer, ReadsADeclaredBodyOverTheLimitToItsFirstBytePast) {
    using InputEnd = test::MemoryStream::InputEnd;
    // Ends without the blank line, so that the last case below can add its Expect line.
    const std::string head =
        "POST / HTTP/1.1\r\nHost: h\r\nX-Read-Body: 10\r\nContent-Length: 70000\r\n";
    {
        SCOPED_TRACE("the body stops at the limit");
        // Ten bytes are exactly the limit, so the body is not yet known to be too long by what has
        // come. The next read reports the deadline, and that must be the error the handler gets,
        // although the declared 70000 would already allow a verdict.
        const Played played = play(head + "\r\n" + letters(10), {}, InputEnd::deadline);
        EXPECT_NE(played.answer.find("X-Body-Error: timeout\r\n"), std::string::npos)
            << played.answer;
        // Output after the input ran out shows that the connection did go back for the eleventh
        // byte.
        EXPECT_NE(played.late, "") << "answered before the body was read";
    }
    {
        SCOPED_TRACE("the first byte past the limit comes");
        // With the eleventh byte there the verdict is due at once, so nothing may be written after
        // a further read.
        const Played played = play(head + "\r\n" + letters(11), {}, InputEnd::deadline);
        EXPECT_EQ(played.answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << played.answer;
        EXPECT_NE(played.answer.find("X-Body-Error: body_limit\r\n"), std::string::npos);
        EXPECT_NE(played.answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(played.late, "");
    }
    {
        SCOPED_TRACE("a chunk larger than the limit");
        // The same limit with a declared chunk of 2^64 - 1 bytes: the eleven bytes that came
        // decide, not the size of the chunk.
        const Played played =
            play(chunked("X-Read-Body: 10\r\n", "ffffffffffffffff\r\n" + letters(11)), {},
                 InputEnd::deadline);
        EXPECT_NE(played.answer.find("X-Body-Error: body_limit\r\n"), std::string::npos)
            << played.answer;
        EXPECT_EQ(played.late, "");
    }
    {
        SCOPED_TRACE("the client waits for the go-ahead");
        const Played played =
            play(head + "Expect: 100-continue\r\n\r\n" + letters(11), {}, InputEnd::deadline);
        // The go-ahead comes first and the refusal directly behind it: the body is asked for
        // although its declared length is over the limit.
        EXPECT_EQ(
            played.answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\n", 0), 0u)
            << played.answer;
        EXPECT_NE(played.answer.find("X-Body-Error: body_limit\r\n"), std::string::npos);
    }
}

// The loop reads from the socket only when every byte it holds has been
// offered to the parser. Each input here is whole requests, and a read after
// its last byte reports the read deadline, as from a client that sent all and
// waits: a loop that went to the socket while it held bytes it could still
// parse would answer only after that read, or answer a timeout.
TEST_F(HttpServer, ReadsTheSocketOnlyOnceEveryBufferedByteWasOffered) {
    std::minstd_rand random(19100);
    for (const ReplayCase& c : replayCases()) {
        SCOPED_TRACE(c.label);
        auto ways = cutsFor(c.input.size(), random);
        // An empty list stands for no cut, so the input also arrives in one read, the case in
        // which the most bytes are held at once.
        ways.insert(ways.begin(), std::vector<std::size_t>{});
        for (const auto& cuts : ways) {
            const Played played = play(c.input, cuts, test::MemoryStream::InputEnd::deadline);
            const std::string how = cuts.empty() ? "in one read" : describe(cuts);
            ASSERT_NE(played.answer, "") << how << ": no answer at all";
            // Output after the read past the end would mean that an answer had waited for bytes it
            // did not need.
            ASSERT_EQ(played.late, "") << how;
        }
    }
}

// A write that fails, or a client that resets, where each write of a
// connection meets it: the 100 Continue, the answer (the handler's or a
// refusal), and the linger after the last answer. Each input is followed by
// another request, which must not be served: after a failed write the
// connection ends, with nothing more written.
constexpr std::size_t atLinger = SIZE_MAX;  // ending sending, one byte past the answers

// Offsets count the bytes of everything the connection writes, the 100 Continue included, not
// those of a single answer.
struct WriteFaultCase {
    std::string label;
    std::string input;
    bool reset;        // a reset, else one failed write
    std::size_t at;    // the answer byte it meets, or atLinger
    std::string seen;  // each path the handler saw, with the body it read ("-": the read failed)
};

std::vector<WriteFaultCase> writeFaultCases() {
    // Each request declares and carries its five bytes at once, so whether the handler gets
    // "hello" depends on the fault and not on missing input.
    const auto post = [](std::string_view path, std::string_view extra) {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) +
               "Content-Length: 5\r\n\r\nhello" + get("/next");
    };
    const std::string withContinue = post("/c", "Expect: 100-continue\r\n");
    const std::string plain = post("/a", "");
    // Asks for a close, so this request's answer is the connection's last and the linger follows
    // it. The refusal below, for an HTTP/1.1 request without Host, ends the connection without
    // being asked.
    const std::string last = post("/l", "Connection: close\r\n");
    const std::string refused = "GET /r HTTP/1.1\r\n\r\n" + get("/next");
    const std::size_t afterContinue = http::detail::continueInterim.size();
    // When the go-ahead cannot be written the handler's read fails, though the body is already in
    // the input. An offset of 10 falls inside the status code, after "HTTP/1.1 1".
    std::vector<WriteFaultCase> cases = {
        {"reset at the 100 Continue", withContinue, true, 0, "/c:-"},
        {"reset inside the 100 Continue", withContinue, true, 10, "/c:-"},
        {"failed write at the 100 Continue", withContinue, false, 0, "/c:-"},
        {"failed write inside the 100 Continue", withContinue, false, 10, "/c:-"},
    };
    // From here on the handler has its body before the fault comes, so a reset and a failed write
    // are expected to look the same to it. Offset 12 lies right behind the status code of an
    // answer. The refusals never reach the handler, so nothing is seen for them.
    for (const bool reset : {false, true}) {
        const std::string fault = reset ? "reset" : "failed write";
        cases.push_back({fault + " at the answer after 100 Continue", withContinue, reset,
                         afterContinue, "/c:hello"});
        cases.push_back({fault + " inside the answer after 100 Continue", withContinue, reset,
                         afterContinue + 12, "/c:hello"});
        cases.push_back({fault + " at the answer", plain, reset, 0, "/a:hello"});
        cases.push_back({fault + " inside the answer", plain, reset, 12, "/a:hello"});
        cases.push_back({fault + " at the refusal", refused, reset, 0, ""});
        cases.push_back({fault + " inside the refusal", refused, reset, 20, ""});
        cases.push_back({fault + " at the linger", last, reset, atLinger, "/l:hello"});
        cases.push_back({fault + " at the linger after a refusal", refused, reset, atLinger, ""});
    }
    return cases;
}

struct FaultedRun {
    std::string answered;
    std::string seen;
    test::MemoryStream::Ending ending;
};

// Serves one input from memory with a fault at the given output byte, and returns what was
// written, what the handler saw and how the stream was ended. The input ends in a read deadline,
// as from a client that stays and waits.
FaultedRun serveWithFault(std::string_view input, bool reset, std::size_t at) {
    FaultedRun run;
    const http::ServerSettings settings{[&run](http::Response& response, http::Request& request) {
                                            const http::BodyRead body = request.readBody(64);
                                            // Each call adds an entry closed by a blank, such as
                                            // "/a:hello ", so a second request that was served
                                            // would be visible as another entry.
                                            run.seen += request.path + ":" +
                                                        (body.error ? "-" : body.bytes) + " ";
                                            response.status = body.error ? 400 : 204;
                                        },
                                        60s, 60s};
    http::detail::BasicConnection<test::MemoryStream> connection(settings);
    test::MemoryStream& stream = connection.io();
    stream.play(input, {}, test::MemoryStream::InputEnd::deadline);
    // The fault has to be in place before serve, which returns only when the connection is over.
    if (reset) {
        stream.resetAt(at);
    } else {
        stream.failWriteAt(at);
    }
    connection.serve(http::Clock::now());
    run.answered = stream.answered();
    run.ending = stream.ending();
    return run;
}

TEST_F(HttpServer, EndsTheConnectionAtAFailedWriteOrAReset) {
    using Ending = test::MemoryStream::Ending;
    for (const WriteFaultCase& c : writeFaultCases()) {
        SCOPED_TRACE(c.label);
        // Up to where the fault comes, the connection writes what it would
        // have written without it.
        const std::string whole = serveWithFault(c.input, false, atLinger).answered;
        // The linger comes after the last answer byte, so its offset is the length of the whole
        // output, known only from the run before.
        const std::size_t at = c.at == atLinger ? whole.size() : c.at;
        // Makes sure that the fault lies where something is written. Beyond the output it would
        // never strike, and the row would pass without testing it. For the linger the offset equal
        // to the length is permitted.
        ASSERT_LT(at, whole.size() + (c.at == atLinger ? 1 : 0));
        const FaultedRun run = serveWithFault(c.input, c.reset, at);
        EXPECT_EQ(run.answered, whole.substr(0, at)) << "written after the fault";
        // Served after the fault, the request for /next would add its own entry here.
        EXPECT_EQ(run.seen, c.seen.empty() ? "" : c.seen + " ");
        if (c.at == atLinger) {
            // By then the answers are out in full and sending has been ended properly, so even a
            // reset at this point leaves the ending graceful. A fault within the output has to end
            // the connection abruptly, without a linger.
            EXPECT_EQ(run.ending, Ending::graceful);
        } else {
            EXPECT_EQ(run.ending, Ending::abrupt) << "not ended at once";
        }
    }
}

}  // namespace
}  // namespace calvezur
