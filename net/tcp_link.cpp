#include <charconv>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "net/net.hpp"

namespace calvezur::net {
namespace asio = boost::asio;

boost::system::result<tcp::endpoint> parseIpv4Endpoint(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return asio::error::invalid_argument;
    }
    error_code ec;
    const auto host = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
    if (ec) {
        return ec;
    }
    const std::string_view portText = address.substr(colon + 1);
    unsigned port = 0;
    const auto [end, parseError] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (parseError != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return asio::error::invalid_argument;
    }
    return tcp::endpoint(host, static_cast<unsigned short>(port));
}

error_code TcpLink::connect(const tcp::endpoint& endpoint, Clock::duration timeout) {
    error_code result;
    stream_.expires_after(timeout);
    stream_.async_connect(endpoint, [&](const error_code& ec) { result = ec; });
    context_.restart();
    context_.run();
    return result;
}

TcpLink::Written TcpLink::write(std::string_view data, Clock::time_point deadline) {
    // Written without blocking, waiting for room between writes. An
    // overlapped send that the deadline cancels is left hanging by Wine when
    // the peer has stopped reading, so the deadline must never depend on the
    // system finishing a cancelled send; a wait for room is Asio's own to end.
    tcp::socket& socket = stream_.socket();
    Written written;
    socket.non_blocking(true, written.error);
    while (!written.error && written.bytes < data.size()) {
        error_code ec;
        written.bytes += socket.write_some(asio::buffer(data.substr(written.bytes)), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = waitUntilWritable(deadline);
        }
        written.error = ec;
    }
    return written;
}

error_code TcpLink::waitUntilWritable(Clock::time_point deadline) {
    error_code result;
    bool expired = false;
    asio::steady_timer timer(context_, deadline);
    timer.async_wait([&](const error_code& waitError) {
        if (!waitError) {
            expired = true;
            error_code ignored;
            stream_.socket().cancel(ignored);
        }
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [&](const error_code& ec) {
        result = ec;
        timer.cancel();
    });
    context_.restart();
    context_.run();
    return expired && result ? boost::beast::error::timeout : result;
}

void TcpLink::close() {
    error_code ignored;
    stream_.socket().close(ignored);
}

}  // namespace calvezur::net
