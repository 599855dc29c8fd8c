#include <winsock2.h>

#include <algorithm>

#include <boost/asio/error.hpp>

#include "net/net.hpp"
#include "net/platform.hpp"

namespace calvezur::net {

std::tm localTime(std::time_t when) {
    std::tm parts{};
    ::localtime_s(&parts, &when);
    return parts;
}

namespace socket {
namespace {

error_code lastError() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

SOCKET handle(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// select() rather than WSAPoll(), which did not report a failed connect
// before Windows 10 2004. A failed connect is reported in the exception set;
// a connection that fails later is found by the next send or receive.
error_code waitFor(Socket socket, bool toRead, Clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return boost::asio::error::timed_out;
        }
        // Rounded up, so that the wait never ends before the deadline.
        const auto us = std::min<long long>(
            std::chrono::ceil<std::chrono::microseconds>(left).count(), 3'600'000'000LL);
        timeval wait{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(handle(socket), &ready);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(handle(socket), &failed);
        const int count = toRead ? ::select(0, &ready, nullptr, &failed, &wait)
                                 : ::select(0, nullptr, &ready, &failed, &wait);
        if (count > 0) {
            return {};
        }
        if (count == SOCKET_ERROR) {
            return lastError();
        }
    }
}

}  // namespace

error_code open(Socket& opened) {
    // Winsock counts its users; the bridge's own sockets started it already,
    // this keeps the link usable on its own (in the tests, say).
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        return {started, boost::system::system_category()};
    }
    const SOCKET created =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (created == INVALID_SOCKET) {
        return lastError();
    }
    if (const auto error = makeNonBlocking(static_cast<Socket>(created))) {
        ::closesocket(created);
        return error;
    }
    opened = static_cast<Socket>(created);
    return {};
}

error_code startConnect(Socket socket, const tcp::endpoint& endpoint) {
    if (::connect(handle(socket), endpoint.data(), static_cast<int>(endpoint.size())) == 0) {
        return {};
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return boost::asio::error::would_block;
    }
    return lastError();
}

error_code waitConnected(Socket socket, Clock::time_point deadline) {
    if (const auto error = waitWritable(socket, deadline)) {
        return error;
    }
    int failure = 0;
    int length = sizeof failure;
    if (::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                     &length) != 0) {
        return lastError();
    }
    return {failure, boost::system::system_category()};
}

std::size_t receiveNow(Socket socket, char* data, std::size_t size, error_code& error) {
    const int room = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int received = ::recv(handle(socket), data, room, 0);
    if (received > 0) {
        return static_cast<std::size_t>(received);
    }
    if (received == 0) {
        error = size == 0 ? error_code{} : make_error_code(boost::asio::error::eof);
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        error = boost::asio::error::would_block;
    } else {
        error = lastError();
    }
    return 0;
}

std::size_t sendNow(Socket socket, const char* data, std::size_t size, error_code& error) {
    const int count = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int sent = ::send(handle(socket), data, count, 0);
    if (sent != SOCKET_ERROR) {
        return static_cast<std::size_t>(sent);
    }
    error = ::WSAGetLastError() == WSAEWOULDBLOCK ? make_error_code(boost::asio::error::would_block)
                                                  : lastError();
    return 0;
}

error_code waitReadable(Socket socket, Clock::time_point deadline) {
    return waitFor(socket, true, deadline);
}

error_code waitWritable(Socket socket, Clock::time_point deadline) {
    return waitFor(socket, false, deadline);
}

error_code makeNonBlocking(Socket socket) {
    u_long nonBlocking = 1;
    if (::ioctlsocket(handle(socket), FIONBIO, &nonBlocking) != 0) {
        return lastError();
    }
    return {};
}

void shutdownSend(Socket socket) {
    ::shutdown(handle(socket), SD_SEND);
}

void close(Socket socket) {
    ::closesocket(handle(socket));
}

}  // namespace socket
}  // namespace calvezur::net
