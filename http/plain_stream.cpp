#include "http/plain_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace calvezur::http::detail {

void PlainStream::adopt(os::Socket socket) {
    socket_ = std::move(socket);
}

PlainStream::Done PlainStream::writeBytes(std::string_view bytes, Clock::time_point deadline) {
    return ended(socket_.writeAll(bytes, deadline));
}

void PlainStream::closeGracefully(Clock::duration linger) {
    socket_.closeGracefully(linger);
}

void PlainStream::close() {
    socket_.close();
}

PlainStream::Done PlainStream::ended(const os::Transfer& transfer) {
    // The layer's callers know one time-out error, whatever the stream.
    if (transfer.error == boost::asio::error::timed_out) {
        return {boost::beast::error::timeout, transfer.bytes};
    }
    return {transfer.error, transfer.bytes};
}

}  // namespace calvezur::http::detail
