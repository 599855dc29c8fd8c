#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>

#include "os/console.hpp"
#include "os/native.hpp"

namespace calvezur::os {

std::tm localTime(std::time_t when) {
    std::tm parts{};
    ::localtime_s(&parts, &when);
    return parts;
}

namespace native {
namespace {

error_code lastError() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

SOCKET handle(Native socket) {
    return static_cast<SOCKET>(socket);
}

sockaddr_in socketAddress(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(endpoint.port);
    std::memcpy(&address.sin_addr, endpoint.address.data(), endpoint.address.size());
    return address;
}

// Winsock counts its users and is started once, by the first socket made.
error_code startWinsock() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return {started, boost::system::system_category()};
}

error_code makeNonBlocking(SOCKET socket) {
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        return lastError();
    }
    return {};
}

// A socket that no child process inherits.
error_code openSocket(int type, int protocol, SOCKET& opened) {
    if (const auto error = startWinsock()) {
        return error;
    }
    opened = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (opened == INVALID_SOCKET) {
        return lastError();
    }
    return {};
}

// Without SO_EXCLUSIVEADDRUSE, Windows lets another socket that asks for
// SO_REUSEADDR bind the same port and steal what comes to it.
bool claimExclusively(SOCKET socket) {
    const BOOL on = TRUE;
    return ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                        sizeof on) == 0;
}

// Binds `socket` to `endpoint` exclusively and reads back the port it got.
bool bindExclusively(SOCKET socket, const Endpoint& endpoint, sockaddr_in& bound) {
    bound = socketAddress(endpoint);
    int length = sizeof bound;
    return claimExclusively(socket) &&
           ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0 &&
           ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
}

// select() rather than WSAPoll(), which did not report a failed connect
// before Windows 10 2004. A failed connect is reported in the exception set;
// a connection that fails later is found by the next send or receive.
error_code waitFor(Native socket, bool toRead, Clock::time_point deadline) {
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

error_code open(Native& opened) {
    SOCKET created = INVALID_SOCKET;
    if (const auto error = openSocket(SOCK_STREAM, IPPROTO_TCP, created)) {
        return error;
    }
    if (const auto error = makeNonBlocking(created)) {
        ::closesocket(created);
        return error;
    }
    opened = static_cast<Native>(created);
    return {};
}

error_code startConnect(Native socket, const Endpoint& endpoint) {
    const sockaddr_in address = socketAddress(endpoint);
    if (::connect(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
        return {};
    }
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        return boost::asio::error::would_block;
    }
    return lastError();
}

error_code waitConnected(Native socket, Clock::time_point deadline) {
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

std::size_t receiveNow(Native socket, char* data, std::size_t size, error_code& error) {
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

std::size_t sendNow(Native socket, const char* data, std::size_t size, error_code& error) {
    const int count = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int sent = ::send(handle(socket), data, count, 0);
    if (sent != SOCKET_ERROR) {
        return static_cast<std::size_t>(sent);
    }
    error = ::WSAGetLastError() == WSAEWOULDBLOCK ? make_error_code(boost::asio::error::would_block)
                                                  : lastError();
    return 0;
}

error_code waitReadable(Native socket, Clock::time_point deadline) {
    return waitFor(socket, true, deadline);
}

error_code waitWritable(Native socket, Clock::time_point deadline) {
    return waitFor(socket, false, deadline);
}

void shutdownSend(Native socket) {
    ::shutdown(handle(socket), SD_SEND);
}

void close(Native socket) {
    ::closesocket(handle(socket));
}

namespace {

// Windows shows nothing of a connection's unacknowledged bytes that Wine,
// on which this build is tested, shows too (SIO_TCP_INFO fails there). What
// both show is each connection's state in the IP Helper's table: once sending
// has ended, FIN_WAIT1 until the peer has acknowledged everything up to our
// end, then FIN_WAIT2, or TIME_WAIT when the peer has ended too. The basic
// table, without the owning processes: Wine finds those by going through
// every process's descriptors, which made each look take 0.25 s with 50
// connections open (GetTcpTable2) where the basic one took 15 ms. All rows,
// listeners too: Wine's "connections" class holds ESTABLISHED ones only.
// iphlpapi.dll is loaded at run time, and from System32 alone, since it is
// not one of the DLLs Windows always takes from there.
using TcpTableFunction = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

TcpTableFunction tcpTable() {
    static const TcpTableFunction found = []() -> TcpTableFunction {
        const HMODULE library =
            ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<TcpTableFunction>(
            reinterpret_cast<void*>(::GetProcAddress(library, "GetExtendedTcpTable")));
    }();
    return found;
}

Endpoint endpointOf(const sockaddr_in& address) {
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), &address.sin_addr, endpoint.address.size());
    endpoint.port = ::ntohs(address.sin_port);
    return endpoint;
}

bool sameEnd(DWORD address, DWORD port, const Endpoint& end) {
    return std::memcmp(&address, end.address.data(), end.address.size()) == 0 &&
           ::ntohs(static_cast<u_short>(port)) == end.port;
}

}  // namespace

bool acknowledgementsVisible() {
    const auto table = tcpTable();
    if (table == nullptr) {
        return false;
    }
    DWORD size = 0;
    const DWORD answer = table(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0);
    return answer == ERROR_INSUFFICIENT_BUFFER || answer == NO_ERROR;
}

error_code watchAcknowledgements(Native socket, AckWatch& watch) {
    sockaddr_in local{};
    sockaddr_in remote{};
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(handle(socket), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        ::shutdown(handle(socket), SD_SEND) != 0) {
        return lastError();
    }
    watch.local = endpointOf(local);
    watch.remote = endpointOf(remote);
    return {};
}

// A connection gone from the table has ended: by a reset, or from LAST_ACK,
// where the peer had ended first, by the acknowledgement of our end. The two
// look alike here, so both count as not acknowledged: a printer that closes
// before it has taken our end gets "uncertain", never a false "sent".
Acknowledged acknowledged(Native, const AckWatch& watch, error_code& error) {
    std::vector<char> room(sizeof(MIB_TCPTABLE) + 64 * sizeof(MIB_TCPROW));
    for (;;) {
        DWORD size = static_cast<DWORD>(room.size());
        const DWORD answer = tcpTable()(room.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0);
        if (answer == ERROR_INSUFFICIENT_BUFFER) {
            room.resize(size);
            continue;
        }
        if (answer != NO_ERROR) {
            error = {static_cast<int>(answer), boost::system::system_category()};
            return Acknowledged::never;
        }
        break;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(room.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        if (!sameEnd(row.dwLocalAddr, row.dwLocalPort, watch.local) ||
            !sameEnd(row.dwRemoteAddr, row.dwRemotePort, watch.remote)) {
            continue;
        }
        switch (row.dwState) {
        case MIB_TCP_STATE_FIN_WAIT2:
        case MIB_TCP_STATE_TIME_WAIT: return Acknowledged::all;
        case MIB_TCP_STATE_CLOSED:
        case MIB_TCP_STATE_DELETE_TCB: break;
        default: return Acknowledged::notYet;
        }
        break;
    }
    error = boost::asio::error::connection_reset;
    return Acknowledged::never;
}

error_code openListener(const Endpoint& endpoint, Native& opened, std::uint16_t& port) {
    SOCKET created = INVALID_SOCKET;
    if (const auto error = openSocket(SOCK_STREAM, IPPROTO_TCP, created)) {
        return error;
    }
    // Non-blocking, so that a client gone between the wait and the accept
    // cannot leave accept() waiting for the next one.
    sockaddr_in bound{};
    if (!bindExclusively(created, endpoint, bound) || ::listen(created, SOMAXCONN) != 0 ||
        makeNonBlocking(created)) {
        const error_code error = lastError();
        ::closesocket(created);
        return error;
    }
    opened = static_cast<Native>(created);
    port = ::ntohs(bound.sin_port);
    return {};
}

namespace {

bool isListening(SOCKET socket) {
    BOOL listening = FALSE;
    int length = sizeof listening;
    return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                        &length) == 0 &&
           listening;
}

}  // namespace

error_code acceptNow(Native listener, Native& accepted) {
    const SOCKET taken = ::accept(handle(listener), nullptr, nullptr);
    if (taken == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            return boost::asio::error::would_block;
        }
        // Winsock's WSAEINVAL says the socket is not listening. Wine also
        // gives it when its wineserver, which holds every socket, has no
        // descriptor or memory left for the connection: it has no Winsock
        // error for those, and the connection stays queued until some are
        // free. A socket that still listens is short of those, as WSAENOBUFS
        // says, and accepting goes on.
        if (error == WSAEINVAL && isListening(handle(listener))) {
            return boost::asio::error::no_buffer_space;
        }
        return {error, boost::system::system_category()};
    }
    // The accepted socket takes the listener's mode, but the reads and writes
    // rely on it not blocking, so that is not left to chance.
    if (const auto error = makeNonBlocking(taken)) {
        ::closesocket(taken);
        return error;
    }
    accepted = static_cast<Native>(taken);
    return {};
}

// select() waits on sockets only, so the wake is a socket too: a UDP socket on
// loopback connected to itself, to which a stop sends one datagram. It stays
// unread, so every later accept wait sees it at once too. Claimed exclusively
// and connected to its own address, it takes datagrams from no other socket.
error_code openWake(Wake& opened) {
    SOCKET created = INVALID_SOCKET;
    if (const auto error = openSocket(SOCK_DGRAM, IPPROTO_UDP, created)) {
        return error;
    }
    sockaddr_in bound{};
    if (!bindExclusively(created, Endpoint{{127, 0, 0, 1}, 0}, bound) ||
        ::connect(created, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        const error_code error = lastError();
        ::closesocket(created);
        return error;
    }
    opened.watched = opened.signalled = static_cast<Native>(created);
    return {};
}

void signal(const Wake& wake) {
    const char byte = 0;
    ::send(handle(wake.signalled), &byte, 1, 0);
}

void closeWake(Wake& wake) {
    ::closesocket(handle(wake.watched));
    wake = {};
}

error_code waitAcceptable(Native listener, const Wake& wake) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(handle(listener), &ready);
    FD_SET(handle(wake.watched), &ready);
    if (::select(0, &ready, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
        return lastError();
    }
    return FD_ISSET(handle(wake.watched), &ready)
               ? make_error_code(boost::asio::error::operation_aborted)
               : error_code{};
}

}  // namespace native
}  // namespace calvezur::os
