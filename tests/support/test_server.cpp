#include "tests/support/test_server.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace calvezur::test {
namespace {

struct RunningServer {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor listener{context};
    http::ServerSettings settings;
};

std::mutex serversLock;  // guards servers
std::vector<std::unique_ptr<RunningServer>>* servers = new std::vector<std::unique_ptr<RunningServer>>;

}  // namespace

std::uint16_t startServer(http::Handler handler, http::Clock::duration readTimeout,
                          http::Clock::duration writeTimeout) {
    auto server = std::make_unique<RunningServer>();
    server->settings = {std::move(handler), readTimeout, writeTimeout};
    auto bound = http::bindListener(
        server->context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    if (!bound) {
        throw std::runtime_error("cannot bind a test server: " + bound.error().message());
    }
    server->listener = std::move(*bound);
    const auto port = server->listener.local_endpoint().port();
    RunningServer& running = *server;
    {
        std::lock_guard guard(serversLock);
        servers->push_back(std::move(server));
    }
    std::thread([&running] { http::serve(running.listener, running.settings); }).detach();
    return port;
}

}  // namespace calvezur::test
