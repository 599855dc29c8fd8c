#include "http/accept_loop.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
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

void logStartRetry(std::chrono::milliseconds delay) {
    const std::tm now = os::localTime(std::time(nullptr));
    std::array<char, 32> stamp{};
    const std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &now);
    os::writeLine(stderr, std::string(stamp.data(), n) +
                              " http: no thread for a connection; retrying in " +
                              durationText(delay));
}

void startDetached(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

bool start(std::unique_ptr<Connection>& connection, std::stop_token ending, LiveConnections& live,
           const ThreadStart& startThread) {
    const auto acceptedAt = Clock::now();
    // The thread owns the connection from its first step; until then, and if
    // it never starts, this does.
    Connection* const served = connection.release();
    live.started();
    try {
        startThread([served, acceptedAt, ending, &live] {
            std::unique_ptr<Connection> owned(served);
            try {
                owned->serve(acceptedAt, ending);
            } catch (const std::exception&) {
                // Out of memory inside one connection: it is dropped
                // with it, and the others go on.
            }
            owned.reset();
            live.ended();
        });
    } catch (const std::exception&) {
        // No thread (std::system_error), or no memory for what it runs.
        connection.reset(served);
        live.ended();
        return false;
    }
    return true;
}

}  // namespace calvezur::http::detail
