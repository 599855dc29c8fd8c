#include "http/plain_stream.hpp"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace calvezur::http::detail {

void PlainStream::adopt(net::socket::Socket socket) {
    close();
    socket_ = socket;
}

PlainStream::Done PlainStream::writeBytes(std::string_view bytes, Clock::time_point deadline) {
    return ended(net::socket::writeAll(socket_, bytes, deadline));
}

void PlainStream::closeGracefully(Clock::duration linger) {
    net::socket::shutdownSend(socket_);
    const auto until = Clock::now() + linger;
    std::array<char, 16 * 1024> scratch;  // only written into, never read
    while (!readSome(boost::asio::buffer(scratch), until).error) {
    }
}

void PlainStream::close() {
    if (socket_ != net::socket::noSocket) {
        net::socket::close(socket_);
        socket_ = net::socket::noSocket;
    }
}

PlainStream::Done PlainStream::ended(const net::socket::Transfer& transfer) {
    // The layer's callers know one time-out error, whatever the stream.
    if (transfer.error == boost::asio::error::timed_out) {
        return {boost::beast::error::timeout, transfer.bytes};
    }
    return {transfer.error, transfer.bytes};
}

}  // namespace calvezur::http::detail
