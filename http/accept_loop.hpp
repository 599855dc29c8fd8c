// The accept loop behind serve(): each accepted connection on a thread of its
// own, temporary accept failures retried after a pause, and the return only
// once every connection it started has ended. The listener is a parameter
// (os::Listener, or one whose accepts fail as a test tells it), and so is how
// a thread is started: the loop is the same whatever it accepts from.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/result.hpp>

#include "http/connection.hpp"
#include "http/server_settings.hpp"
#include "http/types.hpp"
#include "os/socket.hpp"

namespace calvezur::http::detail {

// The first pause after a failed accept, and the longest; the pause doubles
// with each failure in a row. A connection that no thread could be started
// for waits the same pauses.
constexpr std::chrono::milliseconds firstAcceptRetry{5};
constexpr std::chrono::milliseconds lastAcceptRetry{1000};

// The pause after `last` (none yet: 0).
inline std::chrono::milliseconds nextRetry(std::chrono::milliseconds last) {
    return last == std::chrono::milliseconds{0}
               ? firstAcceptRetry
               : std::min<std::chrono::milliseconds>(2 * last, lastAcceptRetry);
}

// What the loop needs of its listener (see os::Listener for each call).
// interrupt() is called from the thread that asks for the stop.
template <class Listener>
concept AcceptingListener = requires(Listener listener, Clock::duration length) {
    { listener.accept() } -> std::same_as<boost::system::result<os::Socket>>;
    { listener.pause(length) } -> std::same_as<void>;
    { listener.interrupt() } -> std::same_as<void>;
    { listener.close() } -> std::same_as<void>;
};

// A failure that says nothing about the listener itself, so accepting goes on.
bool isTemporary(const error_code& ec);

// A line on standard error for a failed accept and the pause before the next.
void logAcceptRetry(const error_code& ec, std::chrono::milliseconds delay);
// A line on standard error for a connection no thread could be started for,
// and the pause before the next try.
void logStartRetry(std::chrono::milliseconds delay);

// Runs `body` on a detached thread of its own; throws std::system_error when
// the system gives no thread now (std::thread's failure).
using ThreadStart = std::function<void(std::function<void()> body)>;
void startDetached(std::function<void()> body);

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

// Serves `connection` on a thread that `startThread` starts, counted in
// `live` until it has ended and been destroyed. False when no thread could
// be started: the connection is then still in `connection`, open.
bool start(std::unique_ptr<Connection>& connection, std::stop_token ending, LiveConnections& live,
           const ThreadStart& startThread);

// Accepts until the listener is interrupted (operation_aborted) or fails for good.
template <AcceptingListener Listener>
error_code acceptUntilStopped(Listener& listener, const ServerSettings& settings,
                              const std::stop_token& ending, LiveConnections& live,
                              const ThreadStart& startThread) {
    std::chrono::milliseconds retryDelay{0};
    for (;;) {
        auto accepted = listener.accept();
        error_code ec;
        std::unique_ptr<Connection> connection;
        if (!accepted) {
            ec = accepted.error();
            if (ec == boost::asio::error::operation_aborted) {
                return ec;
            }
        } else {
            try {
                connection = std::make_unique<Connection>(settings, std::move(*accepted));
            } catch (const std::bad_alloc&) {
                ec = boost::asio::error::no_memory;  // the accepted socket is closed with it
            }
        }
        if (ec) {
            if (!isTemporary(ec)) {
                return ec;
            }
            retryDelay = nextRetry(retryDelay);
            logAcceptRetry(ec, retryDelay);
            listener.pause(retryDelay);
            continue;
        }
        // With no thread for it (no memory, or under Wine no descriptor left
        // in the wineserver), the connection waits, and the backlog behind
        // it, instead of being dropped and the next one taken at once to be
        // dropped too.
        retryDelay = std::chrono::milliseconds{0};
        while (!start(connection, ending, live, startThread)) {
            retryDelay = nextRetry(retryDelay);
            logStartRetry(retryDelay);
            listener.pause(retryDelay);
            if (ending.stop_requested()) {
                return boost::asio::error::operation_aborted;
            }
        }
        retryDelay = std::chrono::milliseconds{0};
    }
}

// serve() on any listener (server.hpp says what it does).
template <AcceptingListener Listener>
error_code serveOn(Listener& listener, const ServerSettings& settings, std::stop_token stop,
                   const ThreadStart& startThread = startDetached) {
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
        result = acceptUntilStopped(listener, settings, ending.get_token(), live, startThread);
    }
    listener.close();
    ending.request_stop();
    live.waitUntilNone();
    return result;
}

}  // namespace calvezur::http::detail
