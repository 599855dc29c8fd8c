#include <charconv>
#include <utility>

#include <boost/asio/error.hpp>

#include "net/net.hpp"
#include "net/platform.hpp"

namespace calvezur::net {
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

error_code TcpLink::connect(const Endpoint& endpoint, Clock::duration timeout) {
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

boost::system::result<Listener> Listener::bind(const Endpoint& endpoint) {
    Listener listener;
    if (const auto error = socket::openListener(endpoint, listener.socket_, listener.port_)) {
        return error;
    }
    if (const auto error = socket::openWake(listener.wake_)) {
        return error;
    }
    return listener;
}

Listener::Listener(Listener&& other) noexcept
    : socket_(std::exchange(other.socket_, socket::noSocket)),
      wake_(std::exchange(other.wake_, {})),
      port_(other.port_) {}

error_code Listener::accept(socket::Socket& accepted) {
    for (;;) {
        if (const auto error = socket::waitAcceptable(socket_, wake_)) {
            return error;
        }
        if (const auto error = socket::acceptNow(socket_, accepted);
            error != asio::error::would_block) {
            return error;
        }
    }
}

void Listener::interrupt() {
    socket::signal(wake_);
}

void Listener::close() {
    if (socket_ != socket::noSocket) {
        socket::close(socket_);
        socket_ = socket::noSocket;
    }
    if (wake_.watched != socket::noSocket) {
        socket::closeWake(wake_);
    }
}

}  // namespace calvezur::net
