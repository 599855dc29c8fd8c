#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include "http/connection.hpp"
#include "http/platform.hpp"
#include "http/server.hpp"
#include "net/net.hpp"

namespace calvezur::http {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The first pause after a failed accept, and the longest; the pause doubles
// with each failure in a row.
constexpr auto firstAcceptRetry = 5ms;
constexpr auto lastAcceptRetry = 1s;

// Failures that say nothing about the listener itself: a connection that died
// before it was accepted, or a momentary lack of descriptors or memory, which
// a burst of connections can cause and which passes once some close.
bool isTemporary(const error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == errc::too_many_files_open_in_system;
}

std::string durationText(std::chrono::milliseconds delay) {
    if (delay >= 1s && delay % 1s == 0ms) {
        return std::to_string(delay / 1s) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

void logAcceptRetry(const error_code& ec, std::chrono::milliseconds delay) {
    const std::tm now = net::localTime(std::time(nullptr));
    std::array<char, 32> stamp{};
    const std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &now);
    net::writeLine(stderr, std::string(stamp.data(), n) + " http: Accept error: " + ec.message() +
                          "; retrying in " + durationText(delay));
}

// The connections a serve() started that have not ended yet.
class LiveConnections {
public:
    void started() {
        const std::lock_guard guard(lock_);
        ++count_;
    }
    void ended() {
        const std::lock_guard guard(lock_);
        if (--count_ == 0) {
            none_.notify_all();
        }
    }
    void waitUntilNone() {
        std::unique_lock guard(lock_);
        none_.wait(guard, [this] { return count_ == 0; });
    }

private:
    std::mutex lock_;  // guards count_
    std::condition_variable none_;
    std::size_t count_ = 0;
};

// Serves `connection` on a thread of its own, counted in `live` until it has
// ended and been destroyed.
void start(std::unique_ptr<detail::Connection> connection, std::stop_token ending,
           LiveConnections& live) {
    const auto acceptedAt = Clock::now();
    live.started();
    try {
        std::thread([connection = std::move(connection), acceptedAt, ending, &live]() mutable {
            try {
                connection->serve(acceptedAt, ending);
            } catch (const std::exception&) {
                // Out of memory inside one connection: it is dropped
                // with it, and the others go on.
            }
            connection.reset();
            live.ended();
        }).detach();
    } catch (const std::system_error&) {
        // No thread for this connection: it is closed with its owner, and
        // serving goes on.
        live.ended();
    }
}

error_code acceptUntilStopped(tcp::acceptor& listener, const ServerSettings& settings,
                              const std::stop_token& stop, const std::stop_token& ending,
                              LiveConnections& live) {
    std::chrono::milliseconds retryDelay{0};
    while (!stop.stop_requested()) {
        error_code ec;
        std::unique_ptr<detail::Connection> connection;
        try {
            connection = std::make_unique<detail::Connection>(settings);
        } catch (const std::bad_alloc&) {
            ec = asio::error::no_memory;
        }
        if (!ec) {
            ec = detail::acceptInto(listener, connection->io(), stop);
        }
        if (stop.stop_requested()) {
            break;
        }
        if (ec) {
            if (!isTemporary(ec)) {
                return ec;
            }
            retryDelay = retryDelay == 0ms ? firstAcceptRetry : std::min<std::chrono::milliseconds>(2 * retryDelay, lastAcceptRetry);
            logAcceptRetry(ec, retryDelay);
            std::this_thread::sleep_for(retryDelay);
            continue;
        }
        retryDelay = 0ms;
        start(std::move(connection), ending, live);
    }
    return asio::error::operation_aborted;
}

}  // namespace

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

error_code serve(tcp::acceptor& listener, const ServerSettings& settings, std::stop_token stop) {
    std::stop_source ending;  // connections end after their current request
    LiveConnections live;
    // Connections are told at once, before a stop request returns. The
    // listener is closed on its own event loop, run by this thread only:
    // closing it from the thread that asks to stop would race the accept.
    error_code result;
    {
        const std::stop_callback onStop(stop, [&ending, &listener] {
            ending.request_stop();
            asio::post(listener.get_executor(), [&listener] {
                error_code ignored;
                listener.close(ignored);
            });
        });
        result = acceptUntilStopped(listener, settings, stop, ending.get_token(), live);
    }
    // With the callback gone, a stop's close has been posted if it is coming
    // at all. A stop seen between two accepts left it unrun: run it here.
    auto& loop = detail::loopOf(listener);
    loop.restart();
    loop.poll();
    ending.request_stop();
    live.waitUntilNone();
    return result;
}

}  // namespace calvezur::http
