#include <charconv>
#include <cstdio>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>

#include "http/http.hpp"
#include "http/platform.hpp"

namespace calvezur::http {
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

boost::system::result<tcp::acceptor> bindListener(asio::io_context& context,
                                                  const tcp::endpoint& endpoint) {
    // Opened, bound and listening step by step: the constructor that takes an
    // endpoint would also turn on SO_REUSEADDR behind our back.
    tcp::acceptor acceptor(context);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ec = detail::setListenerAddressOption(acceptor);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return ec;
    }
    return acceptor;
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
    Written written;
    stream_.expires_at(deadline);
    asio::async_write(stream_, asio::buffer(data),
                      [&](const error_code& ec, std::size_t bytes) {
                          written = {bytes, ec};
                      });
    context_.restart();
    context_.run();
    return written;
}

void TcpLink::close() {
    error_code ignored;
    stream_.socket().close(ignored);
}

void writeLine(std::FILE* out, std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fflush(out);
}

std::tm localTime(std::time_t when) { return detail::localTimeOf(when); }

}  // namespace calvezur::http
