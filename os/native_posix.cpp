#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include "os/console.hpp"
#include "os/native.hpp"

namespace calvezur::os {

std::tm localTime(std::time_t when) {
    std::tm parts{};
    ::localtime_r(&when, &parts);
    return parts;
}

namespace native {
namespace {

error_code lastError() {
    return {errno, boost::system::system_category()};
}

int fd(Native socket) {
    return static_cast<int>(socket);
}

sockaddr_in socketAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address.data(), endpoint.address.size());
    return address;
}

// Waits until the socket is ready for `events` (or has failed) or the
// deadline passes; a signal or a wait ended early by rounding waits again.
error_code waitFor(Native socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return boost::asio::error::timed_out;
        }
        // Rounded up, so that the wait never ends before the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd watched{fd(socket), events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        if (ready > 0) {
            return {};
        }
        if (ready < 0 && errno != EINTR) {
            return lastError();
        }
    }
}

}  // namespace

error_code open(Native& opened) {
    const int created = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (created < 0) {
        return lastError();
    }
    opened = static_cast<Native>(created);
    return {};
}

error_code startConnect(Native socket, const Endpoint& endpoint) {
    const sockaddr_in address = socketAddress(endpoint);
    if (::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return {};
    }
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
        return boost::asio::error::would_block;
    }
    return lastError();
}

error_code waitConnected(Native socket, Clock::time_point deadline) {
    if (const auto error = waitWritable(socket, deadline)) {
        return error;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        return lastError();
    }
    return {failure, boost::system::system_category()};
}

std::size_t receiveNow(Native socket, char* data, std::size_t size, error_code& error) {
    const ssize_t received = ::recv(fd(socket), data, size, 0);
    if (received > 0) {
        return static_cast<std::size_t>(received);
    }
    if (received == 0) {
        error = size == 0 ? error_code{} : make_error_code(boost::asio::error::eof);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        error = boost::asio::error::would_block;
    } else if (errno != EINTR) {
        error = lastError();
    }
    return 0;
}

std::size_t sendNow(Native socket, const char* data, std::size_t size, error_code& error) {
    // MSG_NOSIGNAL: a peer that has gone away is an error here, not SIGPIPE.
    const ssize_t sent = ::send(fd(socket), data, size, MSG_NOSIGNAL);
    if (sent >= 0) {
        return static_cast<std::size_t>(sent);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        error = boost::asio::error::would_block;
    } else if (errno != EINTR) {
        error = lastError();
    }
    return 0;
}

error_code waitReadable(Native socket, Clock::time_point deadline) {
    return waitFor(socket, POLLIN, deadline);
}

error_code waitWritable(Native socket, Clock::time_point deadline) {
    return waitFor(socket, POLLOUT, deadline);
}

void shutdownSend(Native socket) {
    ::shutdown(fd(socket), SHUT_WR);
}

void resetOnClose(Native socket) {
    const linger now{1, 0};
    ::setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void close(Native socket) {
    ::close(fd(socket));
}

// Linux's SIOCOUTQ is the bytes written and not yet acknowledged (the send
// sequence's end less the oldest unacknowledged byte), unsent ones included,
// asked of the socket alone. It needs no end of sending, so the printer sees
// the job end only when it is closed, as before. After a reset Linux keeps
// both sequence numbers, so the count still says how much the printer had
// acknowledged when it reset. TCP_INFO would serve too, but its layout grows
// with each kernel and it counts segments, not bytes, where this is one
// number; waiting for FIN_WAIT2 would need the printer to acknowledge our
// end as well, which a printer that resets after reading everything never
// does when its acknowledgement was delayed.
bool acknowledgementsVisible() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    int unacknowledged = 0;
    const bool visible = ::ioctl(probe, SIOCOUTQ, &unacknowledged) == 0;
    ::close(probe);
    return visible;
}

error_code watchAcknowledgements(Native, AckWatch&) {
    return {};
}

Acknowledged acknowledged(Native socket, const AckWatch&, error_code& error) {
    // Whether the connection has ended is asked first: once it has, the count
    // after it is final.
    pollfd state{fd(socket), 0, 0};
    const bool ended = ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
    int unacknowledged = 0;
    if (::ioctl(fd(socket), SIOCOUTQ, &unacknowledged) != 0) {
        error = lastError();
        return Acknowledged::never;
    }
    if (unacknowledged == 0) {
        return Acknowledged::all;
    }
    if (ended) {
        error = boost::asio::error::connection_reset;
        return Acknowledged::never;
    }
    return Acknowledged::notYet;
}

error_code openListener(const Endpoint& endpoint, Native& opened, std::uint16_t& port) {
    const int created = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (created < 0) {
        return lastError();
    }
    // SO_REUSEADDR never lets two listeners share a port on Linux; it only lets
    // a restarted bridge bind while its old connections sit in TIME_WAIT.
    const int on = 1;
    sockaddr_in address = socketAddress(endpoint);
    socklen_t length = sizeof address;
    if (::setsockopt(created, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(created, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(created, SOMAXCONN) != 0 ||
        ::getsockname(created, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const error_code error = lastError();
        ::close(created);
        return error;
    }
    opened = static_cast<Native>(created);
    port = ntohs(address.sin_port);
    return {};
}

error_code acceptNow(Native listener, Native& accepted) {
    const int taken = ::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (taken >= 0) {
        accepted = static_cast<Native>(taken);
        return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return boost::asio::error::would_block;
    }
    // Linux reports a connection that failed in its handshake as EPROTO: it
    // is one that died before it was accepted, as Windows reports it.
    if (errno == EPROTO) {
        return boost::asio::error::connection_aborted;
    }
    return lastError();
}

// The self-pipe: a stop writes a byte that stays unread, so every later
// accept wait sees it at once too.
error_code openWake(Wake& opened) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return lastError();
    }
    opened.watched = static_cast<Native>(ends[0]);
    opened.signalled = static_cast<Native>(ends[1]);
    return {};
}

void signal(const Wake& wake) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(fd(wake.signalled), &byte, 1);
}

void closeWake(Wake& wake) {
    ::close(fd(wake.watched));
    ::close(fd(wake.signalled));
    wake = {};
}

error_code waitAcceptable(Native listener, const Wake& wake) {
    pollfd watched[2] = {{fd(listener), POLLIN, 0}, {fd(wake.watched), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready > 0) {
            return watched[1].revents != 0 ? make_error_code(boost::asio::error::operation_aborted)
                                           : error_code{};
        }
        if (errno != EINTR) {
            return lastError();
        }
    }
}

}  // namespace native
}  // namespace calvezur::os
