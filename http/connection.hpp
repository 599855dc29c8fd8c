// One accepted connection, served on its own thread: its requests are read,
// handled and answered strictly one after the other.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http.hpp"
#include "http/stock_replies.hpp"

namespace calvezur::http::detail {

class Connection {
public:
    explicit Connection(const ServerSettings& settings);

    tcp::socket& socket() { return socket_; }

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

    // Runs one asynchronous operation to completion on this thread, cancelling
    // it when `deadline` passes. Synchronous socket calls know no deadline, so
    // every read and write of a connection goes through here.
    template <class Start>
    error_code runUntil(Clock::time_point deadline, Start&& start);

    const ServerSettings& settings_;
    boost::asio::io_context context_{1};
    tcp::socket socket_{context_};
    boost::asio::steady_timer timer_{context_};
    boost::beast::flat_buffer buffer_;
    std::size_t transferred_ = 0;
};

}  // namespace calvezur::http::detail
