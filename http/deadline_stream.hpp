// A connection's stream, read and written from the one thread that serves it,
// with every operation ended by a deadline. Synchronous socket calls know no
// deadline, so each read and write runs asynchronously on a private event
// loop until it completes or its deadline passes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/write.hpp>

#include "http/platform.hpp"
#include "http/server.hpp"

namespace calvezur::http::detail {

// Passes reads and writes on to a stream until the current deadline has
// passed, then fails each new one at once. Cancelling only the operation
// pending when the timer fires is not enough: a composed read (a whole head,
// a body) may have just finished one step and would start the next one with
// no limit at all.
template <class Stream>
class DeadlineGuard {
public:
    using executor_type = typename Stream::executor_type;

    DeadlineGuard(Stream& stream, const bool& expired) : stream_(stream), expired_(expired) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return forward(buffers, std::forward<Token>(token), [](Stream& stream, const Buffers& target,
                                                               auto handler) {
            stream.async_read_some(target, std::move(handler));
        });
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return forward(buffers, std::forward<Token>(token), [](Stream& stream, const Buffers& source,
                                                               auto handler) {
            stream.async_write_some(source, std::move(handler));
        });
    }

private:
    template <class Buffers, class Token, class Start>
    auto forward(const Buffers& buffers, Token&& token, Start start) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, start](auto handler, const Buffers& passed) {
                if (expired_) {
                    failAtOnce(std::move(handler));
                } else {
                    start(stream_, passed, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class Handler>
    void failAtOnce(Handler handler) {
        const auto executor = boost::asio::get_associated_executor(handler, stream_.get_executor());
        boost::asio::post(executor, [handler = std::move(handler)]() mutable {
            handler(boost::beast::error::timeout, std::size_t{0});
        });
    }

    Stream& stream_;
    const bool& expired_;
};

template <class Stream>
class DeadlineStream {
public:
    // How an operation ended: timeout once its deadline had passed.
    struct Done {
        error_code error;
        std::size_t bytes = 0;
    };

    Stream& stream() { return stream_; }

    template <class Buffers>
    Done readSome(const Buffers& buffers, Clock::time_point deadline) {
        return run(deadline, [&](auto handler) {
            guarded_.async_read_some(buffers, std::move(handler));
        });
    }

    Done writeBytes(std::string_view bytes, Clock::time_point deadline) {
        return run(deadline, [&](auto handler) {
            boost::asio::async_write(guarded_, boost::asio::buffer(bytes), std::move(handler));
        });
    }

    template <class Message>
    Done writeMessage(Message& message, Clock::time_point deadline) {
        return run(deadline, [&](auto handler) {
            boost::beast::http::async_write(guarded_, message, std::move(handler));
        });
    }

    // Ends sending, then reads and drops until `linger` has passed, so the
    // close does not turn into a reset that destroys the last answer before
    // the client reads it.
    void closeGracefully(Clock::duration linger) {
        error_code ignored;
        stream_.shutdown(tcp::socket::shutdown_send, ignored);
        const auto until = Clock::now() + linger;
        std::array<char, 16 * 1024> scratch{};
        while (!readSome(boost::asio::buffer(scratch), until).error) {
        }
    }

    void close() {
        error_code ignored;
        stream_.close(ignored);
    }

private:
    // Runs one asynchronous operation to completion on this thread, ending
    // it when `deadline` passes.
    template <class Start>
    Done run(Clock::time_point deadline, Start&& start) {
        expired_ = false;
        if (Clock::now() >= deadline) {
            return {boost::beast::error::timeout};
        }
        Done done;
        timer_.expires_at(deadline);
        timer_.async_wait([this](const error_code& waitError) {
            if (!waitError) {
                expired_ = true;
                error_code ignored;
                stream_.cancel(ignored);
            }
        });
        start([&](const error_code& opError, std::size_t transferred) {
            done = {opError, transferred};
            timer_.cancel();
        });
        context_.restart();
        context_.run();
        if (expired_ && done.error) {
            done.error = boost::beast::error::timeout;
        }
        return done;
    }

    boost::asio::io_context context_{singleThreadedHint()};
    Stream stream_{context_};
    bool expired_ = false;  // the deadline of the running operation has passed
    DeadlineGuard<Stream> guarded_{stream_, expired_};
    boost::asio::steady_timer timer_{context_};
};

}  // namespace calvezur::http::detail
