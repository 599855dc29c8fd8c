// A stream that plays back a client's bytes from memory and swallows the
// answers, so the connection code runs with no network at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace calvezur::test {

class MemoryStream {
public:
    using executor_type = boost::asio::io_context::executor_type;

    explicit MemoryStream(boost::asio::io_context& context) : executor_(context.get_executor()) {}

    executor_type get_executor() noexcept { return executor_; }

    // The client's bytes, then the end. No read crosses a position in
    // `cuts` (ascending), so each cut is a place where the bytes arrive split.
    void play(std::string_view input, std::vector<std::size_t> cuts = {}) {
        input_ = input;
        offset_ = 0;
        cuts_ = std::move(cuts);
        nextCut_ = 0;
    }
    const std::string& answered() const { return output_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& target) {
                while (nextCut_ < cuts_.size() && cuts_[nextCut_] <= offset_) ++nextCut_;
                std::size_t room = boost::asio::buffer_size(target);
                if (nextCut_ < cuts_.size()) room = std::min(room, cuts_[nextCut_] - offset_);
                const std::size_t n = boost::asio::buffer_copy(
                    target, boost::asio::buffer(input_.data(), std::min(room, input_.size())));
                input_.remove_prefix(n);
                offset_ += n;
                const boost::system::error_code ec =
                    n == 0 && room > 0 ? boost::asio::error::eof : boost::system::error_code{};
                boost::asio::post(executor_, [handler = std::move(handler), ec, n]() mutable {
                    handler(ec, n);
                });
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& source) {
                const std::size_t before = output_.size();
                output_.resize(before + boost::asio::buffer_size(source));
                const std::size_t n = boost::asio::buffer_copy(
                    boost::asio::buffer(output_.data() + before, output_.size() - before), source);
                boost::asio::post(executor_, [handler = std::move(handler), n]() mutable {
                    handler(boost::system::error_code{}, n);
                });
            },
            token, buffers);
    }

    void cancel(boost::system::error_code&) {}
    void shutdown(boost::asio::ip::tcp::socket::shutdown_type, boost::system::error_code&) {}
    void close(boost::system::error_code&) {}

private:
    executor_type executor_;
    std::string_view input_;
    std::size_t offset_ = 0;  // bytes handed out so far
    std::vector<std::size_t> cuts_;
    std::size_t nextCut_ = 0;
    std::string output_;
};

}  // namespace calvezur::test
