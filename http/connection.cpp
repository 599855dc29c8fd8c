#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace calvezur::http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;

namespace {

// A head may hold a generous 1 MiB of headers plus room for the request line.
constexpr std::uint32_t maxHeadBytes = (1u << 20) + 4096;
// More header lines than any browser sends; bounds the work per request.
constexpr std::size_t maxHeaderLines = 500;
// A body the handler left unread is drained up to this much so the connection
// can be kept; beyond it, closing is cheaper than reading.
constexpr std::size_t maxDiscardBytes = 256 * 1024;
// After the last answer on a connection whose client may still be sending,
// read and drop for this long so the close does not turn into a reset that
// destroys the answer before the client reads it.
constexpr auto lingerTime = std::chrono::milliseconds(500);
// Read chunk for draining and lingering.
constexpr std::size_t scratchBytes = 16 * 1024;

// Sent when the client waits for a go-ahead before sending its body.
constexpr std::string_view continueInterim = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = beasthttp::request_parser<beasthttp::buffer_body>;

bool isParseError(const error_code& ec) {
    return ec.category() == beasthttp::make_error_code(beasthttp::error::bad_target).category() &&
           ec != beasthttp::error::end_of_stream && ec != beasthttp::error::partial_message;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Beast reports every version it does not speak as bad_version, garbage and
// HTTP/2.0 alike, and also whatever follows the version on its line; a
// well-formed "HTTP/d.d" other than 1.0 or 1.1 is an unsupported version,
// anything else an unreadable request line.
Refusal refusalForBadVersion(std::string_view received) {
    const auto lineEnd = received.find_first_of("\r\n");
    const std::string_view line = received.substr(0, lineEnd);
    // The version is all that follows the second blank: a third blank, as in
    // a target with a blank in it, makes it unreadable rather than unsupported.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return Refusal::badRequest;
    }
    const std::string_view version = line.substr(second + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
        version[6] == '.' && digit(version[7]) && version != "HTTP/1.0" && version != "HTTP/1.1") {
        return Refusal::versionNotSupported;
    }
    return Refusal::badRequest;
}

Refusal refusalForParseError(const error_code& ec, const Parser& parser,
                             std::string_view received) {
    if (ec == beasthttp::error::header_limit) {
        return Refusal::headerTooLarge;
    }
    if (ec == beasthttp::error::bad_version) {
        return refusalForBadVersion(received);
    }
    // Beast stops at a second Transfer-Encoding or at one that conflicts with
    // Content-Length. A conflict is a malformed request; a repeat is a coding
    // we do not implement.
    if (ec == beasthttp::error::bad_transfer_encoding &&
        parser.get().count(beasthttp::field::content_length) == 0) {
        return Refusal::codingNotImplemented;
    }
    return Refusal::badRequest;
}

// Checks of a parsed head that Beast leaves to the server.
std::optional<Refusal> refusalForHead(const Parser::value_type& head) {
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > maxHeaderLines) {
        return Refusal::headerTooLarge;
    }
    const auto hosts = head.equal_range(beasthttp::field::host);
    const auto hostCount = std::distance(hosts.first, hosts.second);
    if (hostCount > 1 || (hostCount == 0 && head.version() >= 11)) {
        return Refusal::badRequest;
    }
    if (hostCount == 1) {
        // Host is a host and port only; an authority's user info has no place in it.
        const auto authority = boost::urls::parse_authority(trimmed(hosts.first->value()));
        if (!authority || authority->has_userinfo()) {
            return Refusal::badRequest;
        }
    }
    const auto codings = head.equal_range(beasthttp::field::transfer_encoding);
    const auto codingCount = std::distance(codings.first, codings.second);
    if (codingCount > 1 ||
        (codingCount == 1 && !beast::iequals(trimmed(codings.first->value()), "chunked"))) {
        return Refusal::codingNotImplemented;
    }
    const auto expect = head.find(beasthttp::field::expect);
    if (expect != head.end() && !beast::iequals(trimmed(expect->value()), "100-continue")) {
        return Refusal::expectationFailed;
    }
    return std::nullopt;
}

// Host and decoded path from the request target; nullopt when it does not parse.
struct Target {
    std::string host;
    std::string path;
};
std::optional<Target> parseTarget(std::string_view target, std::string_view hostHeader) {
    if (target == "*") {
        return Target{std::string(hostHeader), std::string(target)};
    }
    if (!target.empty() && target.front() == '/') {
        const auto url = boost::urls::parse_origin_form(target);
        if (!url) return std::nullopt;
        return Target{std::string(hostHeader), url->path()};
    }
    // Absolute form: the target names the host, and Host is ignored.
    const auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    return Target{url->has_authority() ? std::string(url->encoded_host_and_port()) : std::string(),
                  url->path()};
}

}  // namespace

// The state of one request while it is handled.
struct Connection::Exchange {
    Parser parser;
    Clock::time_point readDeadline;
    Clock::time_point writeDeadline;
    bool expectsContinue = false;
    bool continueSent = false;
    bool bodyRead = false;
    bool bodyFailed = false;
};

Connection::Connection(const ServerSettings& settings) : settings_(settings) {}

template <class Start>
error_code Connection::runUntil(Clock::time_point deadline, Start&& start) {
    transferred_ = 0;
    if (Clock::now() >= deadline) {
        return beast::error::timeout;
    }
    error_code result;
    bool expired = false;
    timer_.expires_at(deadline);
    timer_.async_wait([&](const error_code& waitError) {
        if (!waitError) {
            expired = true;
            error_code ignored;
            socket_.cancel(ignored);
        }
    });
    start([&](const error_code& opError, std::size_t transferred) {
        result = opError;
        transferred_ = transferred;
        timer_.cancel();
    });
    context_.restart();
    try {
        context_.run();
    } catch (const std::length_error&) {
        // Beast stores a header field's size in 16 bits and throws for a
        // longer one; such a head is too large for us as well.
        timer_.cancel();
        context_.restart();
        context_.run();
        return beasthttp::error::header_limit;
    }
    if (expired && result == asio::error::operation_aborted) {
        return beast::error::timeout;
    }
    return result;
}

void Connection::serve(Clock::time_point acceptedAt) {
    Clock::time_point readDeadline = acceptedAt + settings_.readTimeout;
    while (serveOne(readDeadline) && awaitNextRequest()) {
        readDeadline = Clock::now() + settings_.readTimeout;
    }
    error_code ignored;
    socket_.close(ignored);
}

bool Connection::awaitNextRequest() {
    if (buffer_.size() > 0) {
        return true;  // the next request has already begun
    }
    buffer_.shrink_to_fit();  // an idle connection holds no read buffer
    const error_code ec = runUntil(Clock::now() + settings_.readTimeout, [&](auto handler) {
        socket_.async_read_some(buffer_.prepare(1024), std::move(handler));
    });
    buffer_.commit(transferred_);
    return !ec;
}

bool Connection::serveOne(Clock::time_point readDeadline) {
    Exchange exchange;
    Parser& parser = exchange.parser;
    parser.header_limit(maxHeadBytes);
    parser.body_limit(boost::none);  // the handler sets its own limit when it reads
    exchange.readDeadline = readDeadline;

    const error_code headError = runUntil(readDeadline, [&](auto handler) {
        beasthttp::async_read_header(socket_, buffer_, parser, std::move(handler));
    });
    if (headError) {
        if (isParseError(headError)) {
            const auto data = buffer_.cdata();
            refuse(refusalForParseError(
                headError, parser,
                std::string_view(static_cast<const char*>(data.data()), data.size())));
        }
        // Closed, reset or timed out before a whole head: nobody to answer.
        return false;
    }
    exchange.writeDeadline = Clock::now() + settings_.writeTimeout;

    auto& head = parser.get();
    if (const auto refusal = refusalForHead(head)) {
        refuse(*refusal);
        return false;
    }
    const auto hostField = head.find(beasthttp::field::host);
    const std::string_view hostHeader =
        hostField == head.end() ? std::string_view() : trimmed(hostField->value());
    auto target = parseTarget(head.target(), hostHeader);
    if (!target) {
        refuse(Refusal::badRequest);
        return false;
    }
    exchange.expectsContinue = head.version() >= 11 && !parser.is_done() &&
                               head.find(beasthttp::field::expect) != head.end();

    Request request;
    request.method = std::string(head.method_string());
    request.host = std::move(target->host);
    request.path = std::move(target->path);
    request.fields = &head;
    request.readBody = [this, &exchange](std::size_t limit) { return readBody(exchange, limit); };

    Response response;
    if (head.target() == "*" && head.method_string() == "OPTIONS") {
        response.status = 200;  // server-wide OPTIONS: answered here, never by the handler
    } else {
        settings_.handler(response, request);
    }

    bool keepAlive = head.keep_alive();
    if (exchange.bodyFailed) {
        // Even a body that ended just past the limit was refused: the client
        // learns so from the close, whatever the handler answers.
        keepAlive = false;
    } else if (!parser.is_done()) {
        // What is left of the body must not be read as the next request.
        if ((exchange.expectsContinue && !exchange.continueSent) || !discardBody(exchange)) {
            keepAlive = false;
        }
    }
    if (Clock::now() >= exchange.writeDeadline) {
        return false;  // too late: the answer is lost
    }

    beasthttp::response<beasthttp::empty_body> reply{
        static_cast<beasthttp::status>(response.status), head.version()};
    for (const auto& [name, value] : response.headers) {
        reply.set(name, value);
    }
    reply.set(beasthttp::field::date, httpDate());
    if (response.status != 204) {
        reply.content_length(0);
    }
    if (keepAlive) {
        reply.keep_alive(true);
    } else {
        markClosing(reply);
    }
    const error_code writeError = runUntil(exchange.writeDeadline, [&](auto handler) {
        beasthttp::async_write(socket_, reply, std::move(handler));
    });
    if (writeError) {
        return false;
    }
    if (!keepAlive) {
        closeGracefully();
    }
    return keepAlive;
}

BodyRead Connection::readBody(Exchange& exchange, std::size_t limit) {
    Parser& parser = exchange.parser;
    if (exchange.bodyRead) {
        return {{}, asio::error::already_started};  // a body can be read only once
    }
    exchange.bodyRead = true;
    if (exchange.expectsContinue && !exchange.continueSent) {
        const error_code ec = runUntil(exchange.writeDeadline, [&](auto handler) {
            asio::async_write(socket_, asio::buffer(continueInterim), std::move(handler));
        });
        if (ec) {
            exchange.bodyFailed = true;
            return {{}, ec};
        }
        exchange.continueSent = true;
    }
    // One byte of room past the limit tells a body at the limit from one over it.
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (!parser.is_done() && got <= limit) {
        auto& body = parser.get().body();
        body.data = bytes.data() + got;
        body.size = bytes.size() - got;
        error_code ec = runUntil(std::min(exchange.readDeadline, exchange.writeDeadline),
                                 [&](auto handler) {
                                     beasthttp::async_read(socket_, buffer_, parser,
                                                           std::move(handler));
                                 });
        got = bytes.size() - body.size;
        if (ec == beasthttp::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            exchange.bodyFailed = true;
            return {{}, ec};
        }
    }
    if (got > limit) {
        exchange.bodyFailed = true;
        return {{}, beasthttp::error::body_limit};
    }
    bytes.resize(got);
    return {std::move(bytes), {}};
}

bool Connection::discardBody(Exchange& exchange) {
    Parser& parser = exchange.parser;
    std::array<char, scratchBytes> scratch{};
    std::size_t dropped = 0;
    while (!parser.is_done() && dropped <= maxDiscardBytes) {
        // Room for one byte past the bound at most, so a body just over it
        // is told from one at it.
        const std::size_t room = std::min(scratch.size(), maxDiscardBytes + 1 - dropped);
        auto& body = parser.get().body();
        body.data = scratch.data();
        body.size = room;
        error_code ec = runUntil(exchange.readDeadline, [&](auto handler) {
            beasthttp::async_read(socket_, buffer_, parser, std::move(handler));
        });
        dropped += room - body.size;
        if (ec == beasthttp::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            return false;
        }
    }
    return parser.is_done() && dropped <= maxDiscardBytes;
}

void Connection::refuse(Refusal refusal) {
    auto reply = stockReply(refusal);
    const error_code ec = runUntil(Clock::now() + settings_.writeTimeout, [&](auto handler) {
        beasthttp::async_write(socket_, reply, std::move(handler));
    });
    if (!ec) {
        closeGracefully();
    }
}

void Connection::closeGracefully() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = Clock::now() + lingerTime;
    std::array<char, scratchBytes> scratch{};
    while (!runUntil(until, [&](auto handler) {
        socket_.async_read_some(asio::buffer(scratch), std::move(handler));
    })) {
    }
}

}  // namespace calvezur::http::detail
