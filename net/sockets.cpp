#include <charconv>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/error.hpp>

#include "net/net.hpp"
#include "net/platform.hpp"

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

namespace socket {
namespace {

// Tries `now` (what the socket gives or takes at once); while that is
// nothing, waits with `wait` until the socket is ready or `deadline` passes.
template <class Now, class Wait>
Transfer whenReady(Clock::time_point deadline, Now now, Wait wait) {
    Transfer done;
    if (Clock::now() >= deadline) {
        done.error = asio::error::timed_out;
        return done;
    }
    for (;;) {
        done.bytes = now(done.error);
        if (done.error != asio::error::would_block) {
            return done;
        }
        if ((done.error = wait(deadline))) {
            return done;
        }
    }
}

}  // namespace

Transfer readSome(Socket socket, char* data, std::size_t size, Clock::time_point deadline) {
    return whenReady(
        deadline, [&](error_code& error) { return receiveNow(socket, data, size, error); },
        [&](Clock::time_point until) { return waitReadable(socket, until); });
}

Transfer writeSome(Socket socket, const char* data, std::size_t size, Clock::time_point deadline) {
    return whenReady(
        deadline, [&](error_code& error) { return sendNow(socket, data, size, error); },
        [&](Clock::time_point until) { return waitWritable(socket, until); });
}

Transfer writeAll(Socket socket, std::string_view data, Clock::time_point deadline) {
    Transfer written;
    while (!written.error && written.bytes < data.size()) {
        const Transfer part = writeSome(socket, data.data() + written.bytes,
                                        data.size() - written.bytes, deadline);
        written.bytes += part.bytes;
        written.error = part.error;
    }
    return written;
}

}  // namespace socket

error_code TcpLink::connect(const tcp::endpoint& endpoint, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    close();
    if (const auto error = socket::open(socket_)) {
        return error;
    }
    auto error = socket::startConnect(socket_, endpoint);
    if (error == asio::error::would_block) {
        error = socket::waitConnected(socket_, deadline);
    }
    if (error) {
        close();
    }
    return error;
}

socket::Transfer TcpLink::write(std::string_view data, Clock::time_point deadline) {
    if (socket_ == socket::noSocket) {
        return {0, asio::error::not_connected};
    }
    return socket::writeAll(socket_, data, deadline);
}

void TcpLink::close() {
    if (socket_ != socket::noSocket) {
        socket::close(socket_);
        socket_ = socket::noSocket;
    }
}

}  // namespace calvezur::net
