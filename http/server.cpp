#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/error.hpp>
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

error_code serve(tcp::acceptor& listener, const ServerSettings& settings) {
    std::chrono::milliseconds retryDelay{0};
    for (;;) {
        error_code ec;
        std::unique_ptr<detail::Connection> connection;
        try {
            // A connection's context opens descriptors of its own (its event
            // queue), so running out of them can strike here, before accept.
            connection = std::make_unique<detail::Connection>(settings);
        } catch (const boost::system::system_error& failure) {
            ec = failure.code();
        } catch (const std::bad_alloc&) {
            ec = asio::error::no_memory;
        }
        if (!ec) {
            listener.accept(connection->stream(), ec);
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
        const auto acceptedAt = Clock::now();
        try {
            std::thread([connection = std::move(connection), acceptedAt] {
                try {
                    connection->serve(acceptedAt);
                } catch (const std::exception&) {
                    // Out of memory inside one connection: it is dropped
                    // with it, and the others go on.
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread for this connection: it is closed with its owner, and
            // serving goes on.
        }
    }
}

}  // namespace calvezur::http
