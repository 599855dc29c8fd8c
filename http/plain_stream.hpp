// A connection's socket read and written with plain calls of the platform,
// each ended by its deadline: a connection costs its one descriptor, and no
// event loop or timer is made, armed or cancelled for any read or write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/server.hpp"
#include "os/socket.hpp"

namespace calvezur::http::detail {

// A message as it goes on the wire.
template <bool isRequest, class Body, class Fields>
std::string wireBytes(boost::beast::http::message<isRequest, Body, Fields>& message,
                      error_code& ec) {
    std::string bytes;
    boost::beast::http::serializer<isRequest, Body, Fields> serializer(message);
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](error_code& nextError, const auto& buffers) {
            nextError = {};
            std::size_t n = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
                n += buffer.size();
            }
            serializer.consume(n);
        });
    }
    return bytes;
}

class PlainStream {
public:
    // How an operation ended: timeout once its deadline had passed.
    struct Done {
        error_code error;
        std::size_t bytes = 0;
    };

    PlainStream& stream() { return *this; }

    // Takes over an accepted socket.
    void adopt(os::Socket socket);

    // Reads into the first buffer of `buffers` (a read buffer's free space
    // is one buffer).
    template <class Buffers>
    Done readSome(const Buffers& buffers, Clock::time_point deadline) {
        const boost::asio::mutable_buffer target = *boost::asio::buffer_sequence_begin(buffers);
        return ended(socket_.readSome(static_cast<char*>(target.data()), target.size(), deadline));
    }

    Done writeBytes(std::string_view bytes, Clock::time_point deadline);

    // The whole message in one write: an answer is a head and a short body.
    template <class Message>
    Done writeMessage(Message& message, Clock::time_point deadline) {
        error_code ec;
        const std::string bytes = wireBytes(message, ec);
        if (ec) {
            return {ec};
        }
        return writeBytes(bytes, deadline);
    }

    // Ends sending, then reads and drops until `linger` has passed, so the
    // close does not turn into a reset that destroys the last answer before
    // the client reads it.
    void closeGracefully(Clock::duration linger);

    void close();

private:
    static Done ended(const os::Transfer& transfer);

    os::Socket socket_;
};

}  // namespace calvezur::http::detail
