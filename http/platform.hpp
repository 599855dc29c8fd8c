// What differs between Windows and POSIX for this layer.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <stop_token>

#include "http/server.hpp"

namespace calvezur::http::detail {

class PlainStream;

// Accepts one connection into `io`, running the listener's event loop (where
// a stop closes the listener) until a connection is accepted, accepting
// fails, or a stop is requested (operation_aborted).
error_code acceptInto(tcp::acceptor& listener, PlainStream& io, const std::stop_token& stop);

inline boost::asio::io_context& loopOf(tcp::acceptor& listener) {
    return static_cast<boost::asio::io_context&>(
        boost::asio::query(listener.get_executor(), boost::asio::execution::context));
}

// Sets the one address option the listener gets before it binds: an exclusive
// claim on Windows, where by default another program could bind over it.
error_code setListenerAddressOption(tcp::acceptor& acceptor);

}  // namespace calvezur::http::detail
