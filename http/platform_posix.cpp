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

// Accepted on the listener's loop, then taken off it: from here on the
// connection's thread alone uses the socket, through plain calls.
error_code acceptInto(tcp::acceptor& listener, PlainStream& io, const std::stop_token&) {
    tcp::socket accepted(listener.get_executor());
    error_code result;
    listener.async_accept(accepted, [&result](const error_code& ec) { result = ec; });
    auto& loop = loopOf(listener);
    loop.restart();
    loop.run();
    if (result) {
        return result;
    }
    error_code ec;
    const auto handle = accepted.release(ec);
    if (ec) {
        return ec;
    }
    return io.adopt(static_cast<net::socket::Socket>(handle));
}

}  // namespace calvezur::http::detail
