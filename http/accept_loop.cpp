#include "http/accept_loop.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "os/console.hpp"

namespace calvezur::http::detail {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string durationText(std::chrono::milliseconds delay) {
    if (delay >= 1s && delay % 1s == 0ms) {
        return std::to_string(delay / 1s) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

}  // namespace

// A connection that died before it was accepted, or a momentary lack of
// descriptors or memory, which a burst of connections can cause and which
// passes once some close.
bool isTemporary(const error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == errc::too_many_files_open_in_system;
}

void logAcceptRetry(const error_code& ec, std::chrono::milliseconds delay) {
    const std::tm now = os::localTime(std::time(nullptr));
    std::array<char, 32> stamp{};
    const std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &now);
    os::writeLine(stderr, std::string(stamp.data(), n) + " http: Accept error: " + ec.message() +
                              "; retrying in " + durationText(delay));
}

void start(std::unique_ptr<Connection> connection, std::stop_token ending, LiveConnections& live) {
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

}  // namespace calvezur::http::detail
