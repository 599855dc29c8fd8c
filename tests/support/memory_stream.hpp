// A connection's I/O that plays back a client's bytes from memory and keeps
// the answers, so the connection code runs with no network at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include "http/plain_stream.hpp"
#include "http/server.hpp"

namespace calvezur::test {

class MemoryStream {
public:
    struct Done {
        boost::system::error_code error;
        std::size_t bytes = 0;
    };

    MemoryStream& stream() { return *this; }

    // The client's bytes, then the end. No read crosses a position in
    // `cuts` (ascending), so each cut is a place where the bytes arrive split.
    void play(std::string_view input, std::vector<std::size_t> cuts = {}) {
        input_ = input;
        offset_ = 0;
        cuts_ = std::move(cuts);
        nextCut_ = 0;
    }
    const std::string& answered() const { return output_; }

    template <class Buffers>
    Done readSome(const Buffers& buffers, http::Clock::time_point deadline) {
        if (http::Clock::now() >= deadline) {
            return {boost::beast::error::timeout};
        }
        while (nextCut_ < cuts_.size() && cuts_[nextCut_] <= offset_) ++nextCut_;
        std::size_t room = boost::asio::buffer_size(buffers);
        if (nextCut_ < cuts_.size()) room = std::min(room, cuts_[nextCut_] - offset_);
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(input_.data(), std::min(room, input_.size())));
        input_.remove_prefix(n);
        offset_ += n;
        if (n == 0 && room > 0) {
            return {boost::asio::error::eof};
        }
        return {{}, n};
    }

    Done writeBytes(std::string_view bytes, http::Clock::time_point deadline) {
        if (http::Clock::now() >= deadline) {
            return {boost::beast::error::timeout};
        }
        output_ += bytes;
        return {{}, bytes.size()};
    }

    template <class Message>
    Done writeMessage(Message& message, http::Clock::time_point deadline) {
        boost::system::error_code ec;
        const std::string bytes = http::detail::wireBytes(message, ec);
        if (ec) {
            return {ec};
        }
        return writeBytes(bytes, deadline);
    }

    void closeGracefully(http::Clock::duration) {}
    void close() {}

private:
    std::string_view input_;
    std::size_t offset_ = 0;  // bytes handed out so far
    std::vector<std::size_t> cuts_;
    std::size_t nextCut_ = 0;
    std::string output_;
};

}  // namespace calvezur::test
