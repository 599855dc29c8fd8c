#include "http/platform.hpp"

#include <boost/asio/io_context.hpp>

#include "http/plain_stream.hpp"

namespace calvezur::http::detail {

// SO_REUSEADDR never lets two listeners share a port on Linux; it only lets a
// restarted bridge bind while its old connections sit in TIME_WAIT.
error_code setListenerAddressOption(tcp::acceptor& acceptor) {
    error_code ec;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    return ec;
}

// Nothing but the running thread touches such a loop, so it needs no locks.
int singleThreadedHint() { return BOOST_ASIO_CONCURRENCY_HINT_UNSAFE; }

// Accepted on the listener's loop, then taken off it: from here on the
// connection's thread alone uses the socket, through plain calls.
error_code acceptInto(tcp::acceptor& listener, ConnectionIo& io) {
    tcp::socket accepted(listener.get_executor());
    if (const error_code ec = acceptOne(listener, accepted)) {
        return ec;
    }
    error_code ec;
    const auto handle = accepted.release(ec);
    if (ec) {
        return ec;
    }
    return io.adopt(static_cast<net::socket::Socket>(handle));
}

}  // namespace calvezur::http::detail
