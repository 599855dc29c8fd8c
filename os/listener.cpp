#include "os/listener.hpp"

#include <utility>

#include <boost/asio/error.hpp>

#include "os/native.hpp"

namespace calvezur::os {

boost::system::result<Listener> Listener::bind(const Endpoint& endpoint) {
    Listener listener;
    Socket::Native opened = Socket::none;
    if (const auto error = native::openListener(endpoint, opened, listener.port_)) {
        return error;
    }
    listener.socket_ = Socket(opened);
    if (const auto error = native::openWake(listener.wake_)) {
        return error;
    }
    return listener;
}

Listener::Listener(Listener&& other) noexcept
    : socket_(std::move(other.socket_)),
      wake_(std::exchange(other.wake_, {})),
      port_(other.port_) {}

boost::system::result<Socket> Listener::accept() {
    for (;;) {
        if (const auto error = native::waitAcceptable(socket_.native(), wake_)) {
            return error;
        }
        Socket::Native accepted = Socket::none;
        const auto error = native::acceptNow(socket_.native(), accepted);
        if (!error) {
            return Socket(accepted);
        }
        if (error != boost::asio::error::would_block) {
            return error;
        }
    }
}

void Listener::interrupt() {
    native::signal(wake_);
}

void Listener::pause(Clock::duration length) {
    // Readable once signalled: the wait ends early then, and only then.
    native::waitReadable(wake_.watched, Clock::now() + length);
}

void Listener::close() {
    socket_.close();
    if (wake_.watched != Socket::none) {
        native::closeWake(wake_);
    }
}

}  // namespace calvezur::os
