// One accepted connection, served on its own thread: its requests are read,
// handled and answered strictly one after the other. What to do at each step
// is decided in exchange.hpp; this loop only reads and writes under deadlines.
// The I/O under it is a parameter (the socket, or bytes played from memory):
// the loop is the same whatever drives the bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/body_feed.hpp"
#include "http/exchange.hpp"
#include "http/head_feed.hpp"
#include "http/request_head.hpp"
#include "http/server_settings.hpp"
#include "http/stock_replies.hpp"
#include "http/types.hpp"
#include "os/socket.hpp"

namespace calvezur::http::detail {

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

// Sent when the client waits for a go-ahead before sending its body.
constexpr std::string_view continueInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// What a connection needs of its I/O: the socket (os::Socket), or bytes
// played from memory in the tests. Each read and write ends by its deadline
// with asio::error::timed_out.
template <class Io>
concept ConnectionIo = requires(Io io, char* data, std::size_t size, std::string_view bytes,
                                Clock::time_point deadline, Clock::duration linger) {
    // Some bytes into `data` as soon as there are any; eof once the client
    // has ended sending.
    { io.readSome(data, size, deadline) } -> std::same_as<os::Transfer>;
    // All of `bytes`, unless an error comes first or the deadline passes.
    { io.writeAll(bytes, deadline) } -> std::same_as<os::Transfer>;
    // Ends sending, reads and drops for `linger`, then closes.
    { io.closeGracefully(linger) } -> std::same_as<void>;
    { io.close() } -> std::same_as<void>;
};

// A message as it goes on the wire.
template <bool isRequest, class Body, class Fields>
std::string wireBytes(boost::beast::http::message<isRequest, Body, Fields>& message,
                      error_code& ec) {
    std::string bytes;
    boost::beast::http::serializer<isRequest, Body, Fields> serializer(message);
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code& nextError, const auto& buffers) {
            nextError = {};
            std::size_t n = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            serializer.consume(n);
        });
    }
    return bytes;
}

template <ConnectionIo Io>
class BasicConnection {
public:
    explicit BasicConnection(const ServerSettings& settings, Io io = Io{})
        : settings_(settings), io_(std::move(io)) {}

    Io& io() { return io_; }

    // Serves the connection to its end, or until `ending` is requested and
    // the request under way has been answered; then closes it.
    void serve(Clock::time_point acceptedAt, std::stop_token ending = {});

private:
    // Reads, handles and answers one request; true when the connection stays open.
    bool serveOne(Clock::time_point readDeadline);
    bool awaitNextRequest();
    error_code readHead(Parser& parser, Clock::time_point deadline);
    // Parses body bytes into `room` bytes at `data` (dropped when null) until
    // the room is full or the body ends; a drain (null `data`) also ends as
    // soon as a chunk is larger than the room left, as it could not end it.
    error_code readBodyInto(Parser& parser, char* data, std::size_t room,
                            Clock::time_point deadline);
    error_code readMore(Clock::time_point deadline);
    std::string_view unparsed() const;
    BodyRead readBody(Exchange& exchange, std::size_t limit);
    void refuse(Refusal refusal);
    // The whole message in one write: an answer is a head and a short body.
    template <class Message>
    os::Transfer writeMessage(Message& message, Clock::time_point deadline);

    const ServerSettings& settings_;
    Io io_;
    boost::beast::flat_buffer buffer_{maxBuffered};
};

template <ConnectionIo Io>
void BasicConnection<Io>::serve(Clock::time_point acceptedAt, std::stop_token ending) {
    Clock::time_point readDeadline = acceptedAt + settings_.readTimeout;
    while (serveOne(readDeadline) && !ending.stop_requested() && awaitNextRequest()) {
        readDeadline = Clock::now() + settings_.readTimeout;
    }
    io_.close();
}

template <ConnectionIo Io>
bool BasicConnection<Io>::serveOne(Clock::time_point readDeadline) {
    Exchange exchange;
    Parser& parser = exchange.parser;
    exchange.readDeadline = readDeadline;
    if (const error_code ec = readHead(parser, readDeadline)) {
        if (const auto refusal = refusalForUnreadHead(ec, parser, unparsed())) {
            refuse(*refusal);
        }
        return false;
    }
    exchange.writeDeadline = Clock::now() + settings_.writeTimeout;
    if (const auto refusal = acceptHead(exchange)) {
        refuse(*refusal);
        return false;
    }
    exchange.request.readBody = [this, &exchange](std::size_t limit) {
        return readBody(exchange, limit);
    };
    const Response response = handle(exchange, settings_.handler);

    const UnreadBody leftover = unreadBody(exchange);
    const bool drained = leftover == UnreadBody::drain &&
                         !readBodyInto(parser, nullptr, drainRoom, exchange.readDeadline) &&
                         parser.is_done();
    const bool keepAlive = exchange.keepAlive && (leftover == UnreadBody::none || drained);
    if (exchange.writeFailed || Clock::now() >= exchange.writeDeadline) {
        return false;  // the answer is lost
    }
    auto reply = framedAnswer(response, parser.get().version(), keepAlive);
    if (writeMessage(reply, exchange.writeDeadline).error) {
        return false;
    }
    if (!keepAlive) {
        io_.closeGracefully(lingerTime);
    }
    return keepAlive;
}

template <ConnectionIo Io>
BodyRead BasicConnection<Io>::readBody(Exchange& exchange, std::size_t limit) {
    if (auto refused = refusedBodyRead(exchange)) {
        return std::move(*refused);
    }
    if (exchange.body == BodyState::awaitingContinue) {
        const error_code ec = io_.writeAll(continueInterim, exchange.writeDeadline).error;
        if (ec) {
            exchange.writeFailed = true;
            return endBodyRead(exchange, ec, {}, limit);
        }
        exchange.body = BodyState::unread;
    }
    std::string bytes(bodyRoom(exchange.parser, limit), '\0');
    // Reads as large as the body may be: an idle connection gave its read
    // buffer back, and reading a body a kilobyte at a time costs dearly.
    buffer_.reserve(std::min(bytes.size(), maxRead));
    const error_code ec = readBodyInto(exchange.parser, bytes.data(), bytes.size(),
                                       std::min(exchange.readDeadline, exchange.writeDeadline));
    return endBodyRead(exchange, ec, std::move(bytes), limit);
}

template <ConnectionIo Io>
bool BasicConnection<Io>::awaitNextRequest() {
    if (buffer_.size() > 0) {
        return true;  // the next request has already begun
    }
    buffer_.shrink_to_fit();  // an idle connection holds no read buffer
    return !readMore(Clock::now() + settings_.readTimeout);
}

template <ConnectionIo Io>
std::string_view BasicConnection<Io>::unparsed() const {
    const auto data = buffer_.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
}

template <ConnectionIo Io>
error_code BasicConnection<Io>::readMore(Clock::time_point deadline) {
    const std::size_t room = std::min({std::max(buffer_.capacity() - buffer_.size(), minRead),
                                       maxRead, buffer_.max_size() - buffer_.size()});
    if (room == 0) {
        return boost::asio::error::no_buffer_space;
    }
    const auto target = buffer_.prepare(room);
    const auto done = io_.readSome(static_cast<char*>(target.data()), target.size(), deadline);
    buffer_.commit(done.bytes);
    return done.error;
}

template <ConnectionIo Io>
error_code BasicConnection<Io>::readHead(Parser& parser, Clock::time_point deadline) {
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
            const std::size_t used = parser.put(boost::asio::buffer(pending.data(), n), ec);
            buffer_.consume(used);
            consumed += used;
            feed.consumed(used);
            if (parser.is_header_done()) {
                return {};
            }
            if (ec && ec != boost::beast::http::error::need_more) {
                return ec;
            }
            if (used > 0) {
                continue;  // what follows may be parsable now
            }
        }
        if (parser.startLineDone() && unparsed().starts_with('\n')) {
            // The empty line that ends the head, ended by a bare line feed
            // (see HeadFeed): Beast is given the line end it takes there.
            static constexpr char lineEnd[] = {'\r', '\n'};
            error_code ec;
            parser.put(boost::asio::buffer(lineEnd), ec);
            buffer_.consume(1);
            return ec;
        }
        if (const error_code ec = feed.flaw(unparsed())) {
            return ec;
        }
        if (consumed + unparsed().size() >= maxHeadBytes) {
            return boost::beast::http::error::header_limit;
        }
        if (const error_code ec = readMore(deadline)) {
            return ec;
        }
    }
}

template <ConnectionIo Io>
error_code BasicConnection<Io>::readBodyInto(Parser& parser, char* data, std::size_t room,
                                             Clock::time_point deadline) {
    parser.bodyInto(data, room);
    parser.eager(true);
    BodyFeed feed;
    while (!parser.is_done()) {
        const std::string_view pending = unparsed();
        const std::size_t n = feed.parsable(pending.size(), parser);
        if (n == 0) {
            if (const error_code ec = readMore(deadline)) {
                return ec;
            }
            continue;
        }
        error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending.data(), n), ec);
        const auto end = feed.parsed(pending.substr(0, n), used, ec, parser);
        buffer_.consume(used);
        if (end) {
            return *end;
        }
        // A drain is not kept waiting for a chunk its room cannot hold.
        if (data == nullptr && parser.chunkDataLeft() > parser.bodyRoom()) {
            return {};
        }
    }
    return {};
}

template <ConnectionIo Io>
void BasicConnection<Io>::refuse(Refusal refusal) {
    auto reply = stockReply(refusal);
    if (!writeMessage(reply, Clock::now() + settings_.writeTimeout).error) {
        io_.closeGracefully(lingerTime);
    }
}

template <ConnectionIo Io>
template <class Message>
os::Transfer BasicConnection<Io>::writeMessage(Message& message, Clock::time_point deadline) {
    error_code ec;
    const std::string bytes = wireBytes(message, ec);
    if (ec) {
        return {0, ec};
    }
    return io_.writeAll(bytes, deadline);
}

using Connection = BasicConnection<os::Socket>;
extern template class BasicConnection<os::Socket>;

}  // namespace calvezur::http::detail
