// The HTTP/1.x server the bridge runs on. It parses requests (Boost.Beast),
// enforces its time-outs and limits, answers what it cannot accept itself,
// and calls one handler per well-formed request.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "http/message.hpp"

namespace calvezur::http {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

struct ServerSettings {
    Handler handler;
    // Reading one request, head and body together: from the accept for a
    // connection's first request, from the first bytes of each later one.
    // A kept-alive connection with no new request for this long is closed.
    Clock::duration readTimeout;
    // From the end of a request's head to the end of writing its response,
    // handler included. A response not written by then is lost.
    Clock::duration writeTimeout;
};

// Opens, binds and listens without any option that would let another socket
// share the address and port.
boost::system::result<tcp::acceptor> bindListener(boost::asio::io_context& context,
                                                  const tcp::endpoint& endpoint);

// Serves connections accepted on `listener`, each on its own thread, until
// accepting fails for good; returns that failure. Temporary accept failures
// are retried with a line on standard error.
error_code serve(tcp::acceptor& listener, const ServerSettings& settings);

}  // namespace calvezur::http
