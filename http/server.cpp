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

#include "http/connection.hpp"
#include "http/server.hpp"
#include "os/console.hpp"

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
    const std::tm now = os::localTime(std::time(nullptr));
    std::array<char, 32> stamp{};
    const std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &now);
    os::writeLine(stderr, std::string(stamp.data(), n) + " http: Accept error: " + ec.message() +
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

// Accepts until the listener is interrupted (operation_aborted) or fails for good.
error_code acceptUntilStopped(os::Listener& listener, const ServerSettings& settings,
                              const std::stop_token& ending, LiveConnections& live) {
    std::chrono::milliseconds retryDelay{0};
    for (;;) {
        auto accepted = listener.accept();
        error_code ec;
        std::unique_ptr<detail::Connection> connection;
        if (!accepted) {
            ec = accepted.error();
            if (ec == asio::error::operation_aborted) {
                return ec;
            }
        } else {
            try {
                connection = std::make_unique<detail::Connection>(settings, std::move(*accepted));
            } catch (const std::bad_alloc&) {
                ec = asio::error::no_memory;  // the accepted socket is closed with it
            }
        }
        if (ec) {
            if (!isTemporary(ec)) {
                return ec;
            }
            retryDelay = retryDelay == 0ms
                             ? firstAcceptRetry
                             : std::min<std::chrono::milliseconds>(2 * retryDelay, lastAcceptRetry);
            logAcceptRetry(ec, retryDelay);
            listener.pause(retryDelay);
            continue;
        }
        retryDelay = 0ms;
        start(std::move(connection), ending, live);
    }
}

}  // namespace

error_code serve(os::Listener listener, const ServerSettings& settings, std::stop_token stop) {
    std::stop_source ending;  // connections end after their current request
    LiveConnections live;
    error_code result;
    {
        // Connections are told at once, before a stop request returns. The
        // callback is gone once this scope ends, so no stop can reach the
        // listener after it is closed.
        const std::stop_callback onStop(stop, [&ending, &listener] {
            ending.request_stop();
            listener.interrupt();
        });
        result = acceptUntilStopped(listener, settings, ending.get_token(), live);
    }
    listener.close();
    ending.request_stop();
    live.waitUntilNone();
    return result;
}

}  // namespace calvezur::http
