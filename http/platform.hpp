// What differs between Windows and POSIX for this layer.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "http/server.hpp"

namespace calvezur::http::detail {

template <class Stream>
class DeadlineStream;
class PlainStream;

// What a connection reads and writes through: a plain socket on POSIX. On
// Windows a socket accepted through a completion port stays bound to it (Asio's
// release(), which would unbind it, fails under Wine with WSAEOPNOTSUPP), and
// until plain calls on such a socket are shown sound on Windows and under
// Wine, a connection there keeps an event loop of its own.
#if defined(_WIN32)
using ConnectionIo = DeadlineStream<tcp::socket>;
#else
using ConnectionIo = PlainStream;
#endif

// Accepts one connection into `io`: runs the listener's event loop until a
// connection is accepted, accepting fails, or a stop closes the listener.
error_code acceptInto(tcp::acceptor& listener, ConnectionIo& io);

template <class Socket>
error_code acceptOne(tcp::acceptor& listener, Socket& into) {
    auto& context = static_cast<boost::asio::io_context&>(
        boost::asio::query(listener.get_executor(), boost::asio::execution::context));
    error_code result;
    listener.async_accept(into, [&result](const error_code& ec) { result = ec; });
    context.restart();
    context.run();
    return result;
}

// Sets the one address option the listener gets before it binds: an exclusive
// claim on Windows, where by default another program could bind over it.
error_code setListenerAddressOption(tcp::acceptor& acceptor);

// The concurrency hint for an event loop that only one thread runs at a time:
// as few locks as the platform allows.
int singleThreadedHint();

}  // namespace calvezur::http::detail
