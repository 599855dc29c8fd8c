// The connection's decisions about one request, taken without any I/O: each
// table shows what the socket tests cannot see from outside.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "http/exchange.hpp"

namespace calvezur {
namespace {

using http::detail::BodyState;
using http::detail::Exchange;
using http::detail::Refusal;
using http::detail::UnreadBody;

// Parses `head` into the exchange's parser, as the connection would before
// it decides anything.
void parseHead(Exchange& exchange, std::string_view head) {
    // The check is on the finished header, not on ec, which serves only as the failure message. A
    // failed ASSERT leaves this helper alone, and the calling test goes on.
    boost::system::error_code ec;
    exchange.parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    ASSERT_TRUE(exchange.parser.is_header_done()) << ec.message();
}

// The extra text must be whole header lines, each with its own CRLF, since the last CRLF added
// here is the blank line that ends the head. With no extra the result is "POST /p HTTP/1.1",
// "Host: h" and the blank line.
std::string post(std::string_view version, std::string_view extra) {
    return "POST /p HTTP/" + std::string(version) + "\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

// An empty refusal means the head is accepted; the three fields after it are compared only then,
// so their values in a refused row carry no meaning.
struct HeadCase {
    const char* label;
    std::string head;
    std::optional<Refusal> refusal;
    bool keepAlive;
    BodyState body;
    bool serverWide;
};

// acceptHead returns the refusal, if there is one, and otherwise leaves its decisions in the
// exchange. The rows show that awaitingContinue needs three things at once: HTTP/1.1, the
// expectation, and a body still to come. A Content-Length of 0 or a version of 1.0 leaves the
// state at unread. serverWide needs the exact method name as well as the target "*".
TEST(Exchange, JudgesEachHeadBeforeTheHandlerSeesIt) {
    // clang-format off
    const HeadCase cases[] = {
        {"plain HTTP/1.1", post("1.1", ""), {}, true, BodyState::unread, false},
        {"HTTP/1.0", post("1.0", ""), {}, false, BodyState::unread, false},
        {"HTTP/1.0 kept alive", post("1.0", "Connection: keep-alive\r\n"), {}, true, BodyState::unread, false},
        {"continue awaited", post("1.1", "Expect: 100-continue\r\nContent-Length: 5\r\n"), {}, true,
         BodyState::awaitingContinue, false},
        {"continue awaited for a chunked body",
         post("1.1", "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n"), {}, true,
         BodyState::awaitingContinue, false},
        {"no continue for an empty body", post("1.1", "Expect: 100-continue\r\nContent-Length: 0\r\n"),
         {}, true, BodyState::unread, false},
        {"no continue for HTTP/1.0", post("1.0", "Expect: 100-continue\r\nContent-Length: 5\r\n"), {},
         false, BodyState::unread, false},
        {"server-wide OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", {}, true, BodyState::unread, true},
        {"OPTIONS of a path", "OPTIONS /p HTTP/1.1\r\nHost: h\r\n\r\n", {}, true, BodyState::unread, false},
        {"method names are exact", "options * HTTP/1.1\r\nHost: h\r\n\r\n", {}, true, BodyState::unread,
         false},
        {"unknown expectation", post("1.1", "Expect: 200-ok\r\n"), Refusal::expectationFailed, false,
         BodyState::unread, false},
        {"gzip coding", post("1.1", "Transfer-Encoding: gzip\r\n"), Refusal::codingNotImplemented,
         false, BodyState::unread, false},
        {"relative target", "GET p HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, false,
         BodyState::unread, false},
    };
    // clang-format on
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange exchange;
        parseHead(exchange, c.head);
        EXPECT_EQ(acceptHead(exchange), c.refusal);
        if (c.refusal) {
            continue;
        }
        EXPECT_EQ(exchange.keepAlive, c.keepAlive);
        EXPECT_EQ(exchange.body, c.body);
        EXPECT_EQ(exchange.serverWide, c.serverWide);
    }
}

// A row takes one of two ways: with refused set, the read is answered at once and room is not
// looked at; with refused empty, room is the number of bytes the read may take.
struct BodyCase {
    const char* label;
    std::string head;
    BodyState before;
    std::size_t limit;
    // The answer given at once, when the body is not to be read.
    boost::system::error_code refused;
    std::size_t room;   // what a read gets otherwise
    BodyState after;    // the state once it was refused, or before the read
    UnreadBody unread;  // what becomes of the body if the handler reads no more
};

// For a declared length the room is the smaller of that length and the limit plus one: 5 declared
// under a limit of 4 gives 5, and 300000 under 65536 gives 65537. The extra byte is what proves a
// body too long. Without a declared length the room is the limit plus one, as 10 gives 11 even for
// a request with no body.
TEST(Exchange, DecidesWhatBecomesOfEachBody) {
    namespace beasthttp = boost::beast::http;
    const std::string declared5 = post("1.1", "Content-Length: 5\r\n");
    const std::string chunked = post("1.1", "Transfer-Encoding: chunked\r\n");
    // The limit plus one would wrap to 0 here, so the expected room for this row is the limit
    // itself.
    constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();
    // clang-format off
    const BodyCase cases[] = {
        {"no body", post("1.1", ""), BodyState::unread, 10, {}, 11, BodyState::unread, UnreadBody::none},
        {"declared at the limit", declared5, BodyState::unread, 5, {}, 5, BodyState::unread,
         UnreadBody::drain},
        {"declared over the limit: read to its first byte past it", declared5, BodyState::unread, 4,
         {}, 5, BodyState::unread, UnreadBody::drain},
        {"declared far over the limit", post("1.1", "Content-Length: 300000\r\n"), BodyState::unread,
         65536, {}, 65537, BodyState::unread, UnreadBody::close},
        {"declared near 2^63", post("1.1", "Content-Length: 9223372036854775807\r\n"),
         BodyState::unread, 10, {}, 11, BodyState::unread, UnreadBody::close},
        {"no limit", post("1.1", ""), BodyState::unread, noLimit, {}, noLimit, BodyState::unread,
         UnreadBody::none},
        {"chunked: a byte past the limit", chunked, BodyState::unread, 10, {}, 11, BodyState::unread,
         UnreadBody::drain},
        {"read already", post("1.1", ""), BodyState::read, 5, boost::asio::error::already_started, 0,
         BodyState::read, UnreadBody::none},
        {"failed already", declared5, BodyState::failed, 5, boost::asio::error::already_started, 0,
         BodyState::failed, UnreadBody::close},
        {"still awaiting the go-ahead", declared5, BodyState::awaitingContinue, 5, {}, 5,
         BodyState::awaitingContinue, UnreadBody::close},
    };
    // clang-format on
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange exchange;
        parseHead(exchange, c.head);
        ASSERT_FALSE(acceptHead(exchange));
        // Overrides the state acceptHead derived from the head, so that a body already read,
        // failed or awaited can be judged without a read taking place. It must come after
        // acceptHead for that reason.
        exchange.body = c.before;
        const auto refused = refusedBodyRead(exchange);
        EXPECT_EQ(refused.has_value(), static_cast<bool>(c.refused));
        if (refused) {
            EXPECT_EQ(refused->error, c.refused);
            EXPECT_EQ(refused->bytes, "");
        } else {
            EXPECT_EQ(bodyRoom(exchange.parser, c.limit), c.room);
        }
        // Asking whether a read is refused must leave the state as it was; each row therefore
        // expects the state it started with.
        EXPECT_EQ(exchange.body, c.after);
        // The verdict depends on state as well as length: the same 5 declared bytes are drained
        // when unread, but close the connection when a read has failed or the client still waits
        // for its go-ahead, since then it is unknown whether the body will come.
        EXPECT_EQ(unreadBody(exchange), c.unread);
    }
}

// The bound itself is still drained and one byte more closes, so the comparison in unreadBody has
// to include maxDiscardBytes.
TEST(Exchange, DrainsAnUnreadBodyOnlyUpToItsBound) {
    const struct {
        std::size_t declared;
        UnreadBody unread;
    } cases[] = {{1, UnreadBody::drain},
                 {http::detail::maxDiscardBytes, UnreadBody::drain},
                 {http::detail::maxDiscardBytes + 1, UnreadBody::close}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        Exchange exchange;
        parseHead(exchange, post("1.1", "Content-Length: " + std::to_string(c.declared) + "\r\n"));
        ASSERT_FALSE(acceptHead(exchange));
        EXPECT_EQ(unreadBody(exchange), c.unread);
    }
}

// The version is in Beast's form, major times ten plus minor, so 11 is HTTP/1.1 and 10 is
// HTTP/1.0.
struct FramingCase {
    const char* label;
    unsigned status;
    std::vector<std::pair<std::string, std::string>> handlerHeaders;
    unsigned version;
    bool keepAlive;
    std::string contentLength;  // "" for none
    std::string connection;     // "" for none
};

// The connection header follows from version and keepAlive alone: it is written only where it
// differs from the version's default, so a kept 1.1 has none and a kept 1.0 says keep-alive. What
// the handler set for Connection, Content-Length or Date is replaced.
TEST(Exchange, FramesTheHandlersAnswer) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const FramingCase cases[] = {
        {"kept HTTP/1.1", 200, {}, 11, true, "0", ""},
        {"closing HTTP/1.1", 200, {}, 11, false, "0", "close"},
        {"kept HTTP/1.0", 200, {}, 10, true, "0", "keep-alive"},
        {"closing HTTP/1.0", 200, {}, 10, false, "0", "close"},
        {"204 has no length", 204, {}, 11, true, "", ""},
        {"the handler cannot keep a closing connection", 403, H{{"Connection", "keep-alive"}}, 11,
         false, "0", "close"},
        {"the handler cannot close a kept one", 200, H{{"Connection", "close"}}, 11, true, "0", ""},
        {"the handler cannot frame a body", 400, H{{"Content-Length", "5"}, {"Date", "x"}}, 11,
         true, "0", ""},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.label);
        http::Response response;
        response.status = c.status;
        response.headers = c.handlerHeaders;
        // An ordinary header beside the replaced ones, to show that the handler's other headers
        // get through.
        response.setHeader("X-Kept", "1");
        const auto reply = http::detail::framedAnswer(response, c.version, c.keepAlive);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(reply.version(), c.version);
        EXPECT_EQ(reply["X-Kept"], "1");
        // One Date that is not the handler's "x" means the handler's value was replaced, not
        // joined by a second line. In rows without a handler Date only the count tells anything.
        EXPECT_EQ(reply.count("Date"), 1u);
        EXPECT_NE(reply["Date"], "x");
        // Counted as well as compared, because looking up a missing field yields an empty string,
        // the same as a field that is there with no value.
        EXPECT_EQ(reply.count("Content-Length"), c.contentLength.empty() ? 0u : 1u);
        EXPECT_EQ(reply["Content-Length"], c.contentLength);
        EXPECT_EQ(reply.count("Connection"), c.connection.empty() ? 0u : 1u);
        EXPECT_EQ(reply["Connection"], c.connection);
    }
}

// A head that is wrong gets an answer, because the client is still there to read it. When the
// stream has ended, been reset or run into its deadline, the result is empty and nothing is to be
// sent.
TEST(Exchange, AnswersAHeadThatDidNotParseOnlyWhenSomeoneIsThere) {
    namespace beasthttp = boost::beast::http;
    const struct {
        const char* label;
        boost::system::error_code ec;
        std::optional<Refusal> refusal;
    } cases[] = {
        {"bad method", beasthttp::error::bad_method, Refusal::badRequest},
        {"head too large", beasthttp::error::header_limit, Refusal::headerTooLarge},
        {"client gone mid-head", beasthttp::error::partial_message, std::nullopt},
        {"client gone before a head", beasthttp::error::end_of_stream, std::nullopt},
        {"read deadline", boost::asio::error::timed_out, std::nullopt},
        {"reset", boost::asio::error::connection_reset, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http::detail::Parser parser;
        // Each row has a fresh parser and the same text, so only the error code can make the
        // results differ.
        EXPECT_EQ(http::detail::refusalForUnreadHead(c.ec, parser, "GET / HTTP/1.1\r\n"),
                  c.refusal);
    }
}

}  // namespace
}  // namespace calvezur
