#include "http/platform.hpp"

#include "http/deadline_stream.hpp"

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

// On Windows an event loop's timers are kept by a thread of Asio's own, which
// races the running thread unless the loop locks: one thread, with locking.
int singleThreadedHint() { return 1; }

error_code acceptInto(tcp::acceptor& listener, ConnectionIo& io) {
    return acceptOne(listener, io.stream());
}

}  // namespace calvezur::http::detail
