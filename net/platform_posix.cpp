#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include "net/net.hpp"
#include "net/platform.hpp"

namespace calvezur::net {

std::tm localTime(std::time_t when) {
    std::tm parts{};
    ::localtime_r(&when, &parts);
    return parts;
}

namespace socket {
namespace {

error_code lastError() {
    return {errno, boost::system::system_category()};
}

int fd(Socket socket) {
    return static_cast<int>(socket);
}

// Waits until the socket is ready for `events` (or has failed) or the
// deadline passes; a signal or a wait ended early by rounding waits again.
error_code waitFor(Socket socket, short events, Clock::time_point deadline) {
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

error_code open(Socket& opened) {
    const int created = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (created < 0) {
        return lastError();
    }
    opened = static_cast<Socket>(created);
    return {};
}

error_code startConnect(Socket socket, const tcp::endpoint& endpoint) {
    if (::connect(fd(socket), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        return {};
    }
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR) {
        return boost::asio::error::would_block;
    }
    return lastError();
}

error_code waitConnected(Socket socket, Clock::time_point deadline) {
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

std::size_t receiveNow(Socket socket, char* data, std::size_t size, error_code& error) {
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

std::size_t sendNow(Socket socket, const char* data, std::size_t size, error_code& error) {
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

error_code waitReadable(Socket socket, Clock::time_point deadline) {
    return waitFor(socket, POLLIN, deadline);
}

error_code waitWritable(Socket socket, Clock::time_point deadline) {
    return waitFor(socket, POLLOUT, deadline);
}

error_code makeNonBlocking(Socket socket) {
    const int flags = ::fcntl(fd(socket), F_GETFL);
    if (flags < 0 || ::fcntl(fd(socket), F_SETFL, flags | O_NONBLOCK) < 0) {
        return lastError();
    }
    return {};
}

void shutdownSend(Socket socket) {
    ::shutdown(fd(socket), SHUT_WR);
}

void close(Socket socket) {
    ::close(fd(socket));
}

}  // namespace socket
}  // namespace calvezur::net
