// One accepted connection, served on its own thread: its requests are read,
// handled and answered strictly one after the other. The stream is a
// parameter so the same code can be driven from memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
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
#include <boost/beast/http/write.hpp>

#include "http/platform.hpp"
#include "http/server.hpp"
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
// Reads are as large as the read buffer has room for, within these bounds:
// a body comes in a few large reads, an idle connection holds little.
constexpr std::size_t minRead = 1024;
constexpr std::size_t maxRead = 64 * 1024;
// The read buffer never holds more than a whole head and one read.
constexpr std::size_t maxBuffered = maxHeadBytes + maxRead;
// A chunk-size line with its extensions, or the last chunk with its trailers,
// may take this much, with the line end of the chunk before (Go allows 4096
// bytes for a chunk line); a client that sends more is refused rather than
// held in memory.
constexpr std::size_t maxChunkFraming = 4096;
// The shortest end of a chunked body, "0\r\n\r\n". Beast asserts when it is
// handed less than this once it has seen the last chunk's line, so after an
// unfinished chunk line it is handed at least this much again.
constexpr std::size_t minChunkFraming = 5;
// Read chunk for lingering.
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
    error_code readHead(Parser& parser, Clock::time_point deadline);
    // Parses body bytes into the room the parser was given until it is full
    // or the body ends.
    error_code readBodyBytes(Parser& parser, Clock::time_point deadline);
    error_code readMore(Clock::time_point deadline);
    std::string_view unparsed() const;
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
    boost::beast::flat_buffer buffer_{maxBuffered};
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
    bool keepAlive = false;  // as the head asked; trailers have no say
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
    context_.run();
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
    return !readMore(Clock::now() + settings_.readTimeout);
}

template <class Stream>
std::string_view BasicConnection<Stream>::unparsed() const {
    const auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
}

template <class Stream>
error_code BasicConnection<Stream>::readMore(Clock::time_point deadline) {
    const std::size_t room = std::min({std::max(buffer_.capacity() - buffer_.size(), minRead),
                                       maxRead, buffer_.max_size() - buffer_.size()});
    if (room == 0) {
        return asio::error::no_buffer_space;
    }
    const error_code ec = runUntil(deadline, [&](auto handler) {
        guarded_.async_read_some(buffer_.prepare(room), std::move(handler));
    });
    buffer_.commit(transferred_);
    return ec;
}

template <class Stream>
error_code BasicConnection<Stream>::readHead(Parser& parser, Clock::time_point deadline) {
    HeadFeed feed;
    std::size_t consumed = 0;  // head bytes the parser has taken
    for (;;) {
        const std::string_view pending = unparsed();
        const std::size_t n =
            std::min(feed.parsable(pending, parser.startLineDone()), maxHeadBytes - consumed);
        if (n > 0) {
            if (!parser.startLineDone()) {
                lowerMinorVersion(static_cast<char*>(buffer_.data().data()), n);
            }
            error_code ec;
            const std::size_t used = parser.put(asio::buffer(pending.data(), n), ec);
            buffer_.consume(used);
            consumed += used;
            feed.consumed(used);
            if (parser.is_header_done()) {
                return {};
            }
            if (ec && ec != beasthttp::error::need_more) {
                return ec;
            }
            if (used > 0) {
                continue;  // what follows may be parsable now
            }
            if (const error_code fieldEc = fieldError(feed.unjudged(unparsed()))) {
                return fieldEc;
            }
        }
        if (consumed + unparsed().size() >= maxHeadBytes) {
            return beasthttp::error::header_limit;
        }
        if (const error_code ec = readMore(deadline)) {
            return ec;
        }
    }
}

template <class Stream>
error_code BasicConnection<Stream>::readBodyBytes(Parser& parser, Clock::time_point deadline) {
    parser.eager(true);
    std::size_t wanted = 1;  // unparsed bytes worth handing the parser
    while (!parser.is_done()) {
        const std::string_view pending = unparsed();
        if (pending.size() < wanted) {
            if (const error_code ec = readMore(deadline)) {
                return ec;
            }
            continue;
        }
        // The parser never sees more of a chunk line, or of the last chunk
        // with its trailers, than one byte past their bound, so they are
        // refused alike whether they come in one read or many.
        std::size_t n = pending.size();
        if (parser.chunked()) {
            n = static_cast<std::size_t>(
                std::min<std::uint64_t>(n, parser.chunkDataLeft() + maxChunkFraming + 1));
        }
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(pending.data(), n), ec);
        buffer_.consume(used);
        if (ec == beasthttp::error::need_buffer) {
            return {};  // the room is full
        }
        if (ec == beasthttp::error::need_more) {
            if (n - used > maxChunkFraming) {
                return beasthttp::error::bad_chunk;
            }
            wanted = std::max(pending.size() - used + 1, minChunkFraming);
        } else if (ec) {
            return ec;
        } else {
            wanted = 1;
        }
    }
    return {};
}

template <class Stream>
bool BasicConnection<Stream>::serveOne(Clock::time_point readDeadline) {
    Exchange exchange;
    Parser& parser = exchange.parser;
    exchange.readDeadline = readDeadline;

    const error_code headError = readHead(parser, readDeadline);
    if (headError) {
        if (isParseError(headError)) {
            refuse(refusalForParseError(headError, parser, unparsed()));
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
    exchange.keepAlive = keepsAlive(head);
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

    bool keepAlive = exchange.keepAlive;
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
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
        // Refused unread: waiting for a body only to refuse it keeps the
        // client waiting for nothing.
        exchange.bodyFailed = true;
        return {{}, beasthttp::error::body_limit};
    }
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
    // A declared length is the body's size. Otherwise one byte of room past
    // the limit tells a body at the limit from one over it.
    std::string bytes(declared ? static_cast<std::size_t>(*declared) : limit + 1, '\0');
    // Reads as large as the body may be: an idle connection gave its read
    // buffer back, and reading a body a kilobyte at a time costs dearly.
    buffer_.reserve(std::min(bytes.size(), maxRead));
    parser.bodyInto(bytes.data(), bytes.size());
    const error_code ec =
        readBodyBytes(parser, std::min(exchange.readDeadline, exchange.writeDeadline));
    const std::size_t got = bytes.size() - parser.bodyRoom();
    if (ec || !parser.is_done() || got > limit) {
        exchange.bodyFailed = true;
        return {{}, ec ? ec : beasthttp::error::body_limit};
    }
    bytes.resize(got);
    return {std::move(bytes), {}};
}

template <class Stream>
bool BasicConnection<Stream>::discardBody(Exchange& exchange) {
    Parser& parser = exchange.parser;
    if (const auto left = parser.content_length_remaining(); left && *left > maxDiscardBytes) {
        return false;  // more than is worth draining: not waited for
    }
    // Room for one byte past the bound, so a body just over it is told from
    // one at it.
    parser.bodyInto(nullptr, maxDiscardBytes + 1);
    return !readBodyBytes(parser, exchange.readDeadline) && parser.is_done();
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
