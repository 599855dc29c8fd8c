// The listener on Windows, run under Wine by tests/windows/listener-check,
// since the unit tests run on Linux only: its wake, a UDP socket on loopback
// that sends itself a datagram, and its accept when the wineserver, which
// holds every socket, has no descriptor left. Prints one line per check and
// ends with status 1 if any failed.
#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "http/accept_loop.hpp"
#include "os/dial.hpp"
#include "os/listener.hpp"

namespace {

using namespace std::chrono_literals;
using calvezur::os::Clock;
namespace os = calvezur::os;

int failed = 0;

void check(bool ok, const char* what) {
    std::printf("listener-check: %s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) ++failed;
}

// The script starts the wineserver with a low limit on open files, so taking
// them all is quick; each socket made holds one there.
void checkAcceptWithoutDescriptors() {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    auto client = listener ? os::dial(os::Endpoint{{127, 0, 0, 1}, listener->port()}, 2s)
                           : boost::system::result<os::Socket>(listener.error());
    if (!client) {
        check(false, "a connection waits on a second listener");
        return;
    }
    std::vector<SOCKET> hoard;
    while (hoard.size() < 100'000) {
        const SOCKET taken = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (taken == INVALID_SOCKET) break;
        hoard.push_back(taken);
    }
    check(::WSAGetLastError() == WSAEMFILE, "the wineserver has no descriptor left");
    const auto starved = listener->accept();
    check(!starved && starved.error() == boost::asio::error::no_buffer_space &&
              calvezur::http::detail::isTemporary(starved.error()),
          "an accept without a descriptor fails for lack of resources, which passes");
    for (const SOCKET taken : hoard) ::closesocket(taken);
    check(static_cast<bool>(listener->accept()),
          "the waiting connection is accepted once descriptors are free");
}

}  // namespace

int main() {
    auto listener = os::Listener::bind(os::Endpoint{{127, 0, 0, 1}, 0});
    if (!listener) {
        std::printf("listener-check: FAIL: bind: %s\n", listener.error().message().c_str());
        return 1;
    }
    const os::Endpoint at{{127, 0, 0, 1}, listener->port()};

    auto client = os::dial(at, 2s);
    check(client && listener->accept(), "a waiting connection is accepted");

    // Interrupted from another thread while it waits with nothing to accept.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        listener->interrupt();
    });
    const auto waitStarted = Clock::now();
    const auto stopped = listener->accept();
    const auto waited = Clock::now() - waitStarted;
    stopper.join();
    check(!stopped && stopped.error() == boost::asio::error::operation_aborted,
          "an interrupt from another thread ends the accept under way");
    check(waited >= 200ms && waited < 5s, "the accept waited for the interrupt, and no longer");

    auto late = os::dial(at, 2s);
    const auto again = listener->accept();
    check(late && !again && again.error() == boost::asio::error::operation_aborted,
          "every later accept is aborted too, a waiting connection or not");

    const auto pauseStarted = Clock::now();
    listener->pause(10s);
    check(Clock::now() - pauseStarted < 5s, "a pause after the interrupt ends at once");

    checkAcceptWithoutDescriptors();

    std::printf("listener-check: %s\n", failed == 0 ? "all passed" : "FAILED");
    return failed == 0 ? 0 : 1;
}
