#include "http/platform.hpp"

#include "http/plain_stream.hpp"

#include <boost/asio/io_context.hpp>

#include <boost/asio/detail/socket_option.hpp>

#include <winsock2.h>

namespace calvezur::http::detail {

// Without SO_EXCLUSIVEADDRUSE, Windows lets another socket that asks for
// SO_REUSEADDR bind the same port and steal connections.
error_code setListenerAddressOption(tcp::acceptor& acceptor) {
    using exclusiveAddressUse =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    error_code ec;
    acceptor.set_option(exclusiveAddressUse(true), ec);
    return ec;
}

// A socket accepted through the listener's completion port (Asio's accept)
// stays bound to that port, and Asio's release() cannot unbind it under Wine.
// So the listener is waited on with select() and accepted from with a plain
// accept(): the connection's socket belongs to no port. The wait is cut into
// slices, between which the listener's loop runs what a stop posted to it.
error_code acceptInto(tcp::acceptor& listener, PlainStream& io, const std::stop_token& stop) {
    constexpr long stopCheckMs = 200;
    const SOCKET socket = listener.native_handle();
    // Non-blocking, so that a client gone between the wait and the accept
    // cannot leave accept() waiting for the next one.
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        return {::WSAGetLastError(), boost::system::system_category()};
    }
    auto& loop = loopOf(listener);
    for (;;) {
        loop.restart();
        loop.poll();
        if (stop.stop_requested() || !listener.is_open()) {
            return boost::asio::error::operation_aborted;
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(socket, &ready);
        timeval slice{0, stopCheckMs * 1000};
        const int count = ::select(0, &ready, nullptr, nullptr, &slice);
        if (count == SOCKET_ERROR) {
            return {::WSAGetLastError(), boost::system::system_category()};
        }
        if (count == 0) {
            continue;
        }
        const SOCKET accepted = ::accept(socket, nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
            return io.adopt(static_cast<net::socket::Socket>(accepted));
        }
        // A client that gave up between the wait and the accept.
        if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
            return {error, boost::system::system_category()};
        }
    }
}

}  // namespace calvezur::http::detail
