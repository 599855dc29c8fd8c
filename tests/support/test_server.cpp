#include "tests/support/test_server.hpp"

#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

namespace calvezur::test {

Server::Server(http::Handler handler, http::Clock::duration readTimeout,
               http::Clock::duration writeTimeout)
    : settings_{std::move(handler), readTimeout, writeTimeout} {
    auto bound = http::bindListener(
        context_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    if (!bound) {
        throw std::runtime_error("cannot bind a test server: " + bound.error().message());
    }
    listener_ = std::move(*bound);
    port_ = listener_.local_endpoint().port();
    serving_ = std::jthread([this](std::stop_token stop) { http::serve(listener_, settings_, stop); });
}

}  // namespace calvezur::test
