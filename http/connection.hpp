// One accepted connection, served on its own thread: its requests are read,
// handled and answered strictly one after the other. The stream is a
// parameter so the same code can be driven from memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/http.hpp"
#include "http/request_head.hpp"
#include "http/stock_replies.hpp"

namespace calvezur::http::detail {

// A body the handler left unread is drained up to this much so the connection
// can be kept; beyond it, closing is cheaper than reading.
constexpr std::size_t maxDiscardBytes = 256 * 1024;
// After the last answer on a connection whose client may still be sending,
// read and drop for this long so the close does not turn into a reset that
// destroys the answer before the client reads it.
constexpr auto lingerTime = std::chrono::milliseconds(500);
// Largest read buffer a body is read through.
constexpr std::size_t maxBodyRead = 64 * 1024;
// Read chunk for draining and lingering.
constexpr std::size_t scratchBytes = 16 * 1024;

// Sent when the client waits for a go-ahead before sending its body.
constexpr std::string_view continueInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// Passes reads and writes on to a stream until the current deadline has
// passed, then fails each new one at once. Cancelling only the operation
// pending when the timer fires is not enough: a composed read (a whole head,
// a body) may have just finished one step and would start the next one with
// no limit at all.
template <class Stream>
class DeadlineGuard {
public:
    using executor_type = typename Stream::executor_type;

    DeadlineGuard(Stream& stream, const bool& expired) : stream_(stream), expired_(expired) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return forward(buffers, std::forward<Token>(token), [](Stream& stream, const Buffers& target,
                                                               auto handler) {
            stream.async_read_some(target, std::move(handler));
        });
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return forward(buffers, std::forward<Token>(token), [](Stream& stream, const Buffers& source,
                                                               auto handler) {
            stream.async_write_some(source, std::move(handler));
        });
    }

private:
    template <class Buffers, class Token, class Start>
    auto forward(const Buffers& buffers, Token&& token, Start start) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, start](auto handler, const Buffers& passed) {
                if (expired_) {
                    failAtOnce(std::move(handler));
                } else {
                    start(stream_, passed, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class Handler>
    void failAtOnce(Handler handler) {
        const auto executor = boost::asio::get_associated_executor(handler, stream_.get_executor());
        boost::asio::post(executor, [handler = std::move(handler)]() mutable {
            handler(boost::beast::error::timeout, std::size_t{0});
        });
    }

    Stream& stream_;
    const bool& expired_;
};

template <class Stream>
class BasicConnection {
public:
    explicit BasicConnection(const ServerSettings& settings);

    Stream& stream() { return stream_; }

    // Serves the connection to its end, then closes it.
    void serve(Clock::time_point acceptedAt);

private:
    struct Exchange;

    // Reads, handles and answers one request; true when the connection stays open.
    bool serveOne(Clock::time_point readDeadline);
    bool awaitNextRequest();
    BodyRead readBody(Exchange& exchange, std::size_t limit);
    bool discardBody(Exchange& exchange);
    void refuse(Refusal refusal);
    void closeGracefully();

    // Runs one asynchronous operation to completion on this thread, ending
    // it when `deadline` passes. Synchronous socket calls know no deadline, so
    // every read and write of a connection goes through here.
    template <class Start>
    error_code runUntil(Clock::time_point deadline, Start&& start);

    const ServerSettings& settings_;
    boost::asio::io_context context_{singleThreadedHint()};
    Stream stream_{context_};
    bool expired_ = false;  // the deadline of the running operation has passed
    DeadlineGuard<Stream> guarded_{stream_, expired_};
    boost::asio::steady_timer timer_{context_};
    boost::beast::flat_buffer buffer_;
    std::size_t transferred_ = 0;
};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;

// The state of one request while it is handled.
template <class Stream>
struct BasicConnection<Stream>::Exchange {
    Parser parser;
    Clock::time_point readDeadline;
    Clock::time_point writeDeadline;
    bool expectsContinue = false;
    bool continueSent = false;
    bool bodyRead = false;
    bool bodyFailed = false;
};

template <class Stream>
BasicConnection<Stream>::BasicConnection(const ServerSettings& settings) : settings_(settings) {}

template <class Stream>
template <class Start>
error_code BasicConnection<Stream>::runUntil(Clock::time_point deadline, Start&& start) {
    transferred_ = 0;
    expired_ = false;
    if (Clock::now() >= deadline) {
        return beast::error::timeout;
    }
    error_code result;
    timer_.expires_at(deadline);
    timer_.async_wait([this](const error_code& waitError) {
        if (!waitError) {
            expired_ = true;
            error_code ignored;
            stream_.cancel(ignored);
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
    if (expired_ && result) {
        return beast::error::timeout;
    }
    return result;
}

template <class Stream>
void BasicConnection<Stream>::serve(Clock::time_point acceptedAt) {
    Clock::time_point readDeadline = acceptedAt + settings_.readTimeout;
    while (serveOne(readDeadline) && awaitNextRequest()) {
        readDeadline = Clock::now() + settings_.readTimeout;
    }
    error_code ignored;
    stream_.close(ignored);
}

template <class Stream>
bool BasicConnection<Stream>::awaitNextRequest() {
    if (buffer_.size() > 0) {
        return true;  // the next request has already begun
    }
    buffer_.shrink_to_fit();  // an idle connection holds no read buffer
    const error_code ec = runUntil(Clock::now() + settings_.readTimeout, [&](auto handler) {
        guarded_.async_read_some(buffer_.prepare(1024), std::move(handler));
    });
    buffer_.commit(transferred_);
    return !ec;
}

template <class Stream>
bool BasicConnection<Stream>::serveOne(Clock::time_point readDeadline) {
    Exchange exchange;
    Parser& parser = exchange.parser;
    parser.header_limit(maxHeadBytes);
    parser.body_limit(boost::none);  // the handler sets its own limit when it reads
    exchange.readDeadline = readDeadline;

    const error_code headError = runUntil(readDeadline, [&](auto handler) {
        beasthttp::async_read_header(guarded_, buffer_, parser, std::move(handler));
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
        beasthttp::async_write(guarded_, reply, std::move(handler));
    });
    if (writeError) {
        return false;
    }
    if (!keepAlive) {
        closeGracefully();
    }
    return keepAlive;
}

template <class Stream>
BodyRead BasicConnection<Stream>::readBody(Exchange& exchange, std::size_t limit) {
    Parser& parser = exchange.parser;
    if (exchange.bodyRead) {
        return {{}, asio::error::already_started};  // a body can be read only once
    }
    exchange.bodyRead = true;
    if (exchange.expectsContinue && !exchange.continueSent) {
        const error_code ec = runUntil(exchange.writeDeadline, [&](auto handler) {
            asio::async_write(guarded_, asio::buffer(continueInterim), std::move(handler));
        });
        if (ec) {
            exchange.bodyFailed = true;
            return {{}, ec};
        }
        exchange.continueSent = true;
    }
    // One byte of room past the limit tells a body at the limit from one over it.
    std::string bytes(limit + 1, '\0');
    // Reads as large as the body may be: an idle connection gave its read
    // buffer back, and reading a body a kilobyte at a time costs dearly.
    buffer_.reserve(std::min(bytes.size(), maxBodyRead));
    std::size_t got = 0;
    while (!parser.is_done() && got <= limit) {
        auto& body = parser.get().body();
        body.data = bytes.data() + got;
        body.size = bytes.size() - got;
        error_code ec = runUntil(std::min(exchange.readDeadline, exchange.writeDeadline),
                                 [&](auto handler) {
                                     beasthttp::async_read(guarded_, buffer_, parser,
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

template <class Stream>
bool BasicConnection<Stream>::discardBody(Exchange& exchange) {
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
            beasthttp::async_read(guarded_, buffer_, parser, std::move(handler));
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

template <class Stream>
void BasicConnection<Stream>::refuse(Refusal refusal) {
    auto reply = stockReply(refusal);
    const error_code ec = runUntil(Clock::now() + settings_.writeTimeout, [&](auto handler) {
        beasthttp::async_write(guarded_, reply, std::move(handler));
    });
    if (!ec) {
        closeGracefully();
    }
}

template <class Stream>
void BasicConnection<Stream>::closeGracefully() {
    error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    const auto until = Clock::now() + lingerTime;
    std::array<char, scratchBytes> scratch{};
    while (!runUntil(until, [&](auto handler) {
        guarded_.async_read_some(asio::buffer(scratch), std::move(handler));
    })) {
    }
}

using Connection = BasicConnection<tcp::socket>;
extern template class BasicConnection<tcp::socket>;

}  // namespace calvezur::http::detail
