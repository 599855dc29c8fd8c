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
// a connection that fails later is found by the next send.
error_code waitForWrite(Socket socket, Clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return boost::asio::error::timed_out;
        }
        // Rounded up, so that the wait never ends before the deadline.
        const auto us = std::min<long long>(
            std::chrono::ceil<std::chrono::microseconds>(left).count(), 3'600'000'000LL);
        timeval wait{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(handle(socket), &writable);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(handle(socket), &failed);
        const int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready > 0) {
            return {};
        }
        if (ready == SOCKET_ERROR) {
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
    u_long nonBlocking = 1;
    if (::ioctlsocket(created, FIONBIO, &nonBlocking) != 0) {
        const auto error = lastError();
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
    if (const auto error = waitForWrite(socket, deadline)) {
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

std::size_t sendSome(Socket socket, std::string_view data, error_code& error) {
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    const int sent = ::send(handle(socket), data.data(), size, 0);
    if (sent != SOCKET_ERROR) {
        return static_cast<std::size_t>(sent);
    }
    error = ::WSAGetLastError() == WSAEWOULDBLOCK ? make_error_code(boost::asio::error::would_block)
                                                  : lastError();
    return 0;
}

error_code waitWritable(Socket socket, Clock::time_point deadline) {
    return waitForWrite(socket, deadline);
}

void close(Socket socket) {
    ::closesocket(handle(socket));
}

}  // namespace socket
}  // namespace calvezur::net
