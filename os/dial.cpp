#include "os/dial.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include <boost/asio/error.hpp>

#include "os/native.hpp"

namespace calvezur::os {
namespace asio = boost::asio;

namespace {

// A decimal number without leading zeros, at most `largest`.
bool parseNumber(std::string_view text, unsigned largest, unsigned& value) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= largest;
}

}  // namespace

boost::system::result<Endpoint> parseIpv4Endpoint(std::string_view address) {
    Endpoint endpoint;
    for (std::size_t i = 0; i < endpoint.address.size(); ++i) {
        const char separator = i + 1 < endpoint.address.size() ? '.' : ':';
        const auto end = address.find(separator);
        unsigned octet = 0;
        if (end == std::string_view::npos || !parseNumber(address.substr(0, end), 255, octet)) {
            return asio::error::invalid_argument;
        }
        endpoint.address[i] = static_cast<std::uint8_t>(octet);
        address.remove_prefix(end + 1);
    }
    unsigned port = 0;
    if (!parseNumber(address, 65535, port) || port == 0) {
        return asio::error::invalid_argument;
    }
    endpoint.port = static_cast<std::uint16_t>(port);
    return endpoint;
}

boost::system::result<Socket> dial(const Endpoint& endpoint, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    Socket::Native opened = Socket::none;
    if (const auto error = native::open(opened)) {
        return error;
    }
    Socket socket(opened);
    auto error = native::startConnect(socket.native(), endpoint);
    if (error == asio::error::would_block) {
        error = native::waitConnected(socket.native(), deadline);
    }
    if (error) {
        return error;
    }
    // Armed before the first byte, so the time-stamps' keys count from it. A
    // socket the kernel will not arm is waited on by looking instead.
    if (ackWatching() == AckWatching::signalled) {
        native::armAcknowledgements(socket.native());
    }
    return socket;
}

}  // namespace calvezur::os
