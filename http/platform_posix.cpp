#include "http/platform.hpp"

#include <boost/asio/io_context.hpp>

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

}  // namespace calvezur::http::detail
