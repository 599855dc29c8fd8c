// The listening socket the bridge serves on: bound, accepted from, and woken
// by a stop with no event loop and no time slices.
#pragma once

#include <cstdint>

#include <boost/system/result.hpp>

#include "os/socket.hpp"

namespace calvezur::os {

// What a stop signals and the accept wait watches besides the listening
// socket (native_*.cpp says what it is on each system).
struct Wake {
    Socket::Native watched = Socket::none;
    Socket::Native signalled = Socket::none;
};

// Used by the thread that serves it; interrupt() may be called from any
// thread as long as the listener lives.
class Listener {
public:
    // Opens, binds and listens with no option that would let another socket
    // share the address and port. Port 0 takes a free one.
    static boost::system::result<Listener> bind(const Endpoint& endpoint);

    Listener(Listener&& other) noexcept;
    ~Listener() { close(); }

    std::uint16_t port() const { return port_; }

    // Waits, with no time-out of its own, for the next connection and accepts
    // it; operation_aborted once interrupt() has been called, at once if it
    // was called before.
    boost::system::result<Socket> accept();

    // Ends the accept under way and every later one, and a pause.
    void interrupt();

    // Waits for `length`, or less once interrupt() has been called.
    void pause(Clock::duration length);

    void close();

private:
    Listener() = default;

    Socket socket_;
    Wake wake_;
    std::uint16_t port_ = 0;
};

}  // namespace calvezur::os
