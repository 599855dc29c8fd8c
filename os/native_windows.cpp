#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>

#include "os/console.hpp"
#include "os/native.hpp"
#include "os/system_library.hpp"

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

void closeWrite(Native socket) {
    ::shutdown(handle(socket), SD_SEND);
}

void resetOnClose(Native socket) {
    const LINGER now{1, 0};
    ::setsockopt(handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now),
                 sizeof now);
}

void close(Native socket) {
    ::closesocket(handle(socket));
}

namespace {

// Windows shows nothing of a connection's unacknowledged bytes that Wine,
// on which this build is tested, shows too (SIO_TCP_INFO fails there, and
// GetPerTcpConnectionEStats is missing). What both show is each connection's
// state in the IP Helper's table: once sending has ended, FIN_WAIT1 until the
// peer has acknowledged everything up to our end, then FIN_WAIT2, or
// TIME_WAIT when the peer has ended too. The basic table, without the owning
// processes: Wine finds those by going through every process's descriptors,
// which made each look take 0.25 s with 50 connections open (GetTcpTable2)
// where the basic one took 15 ms. All rows, listeners too: Wine's
// "connections" class holds ESTABLISHED ones only.
using TcpTableFunction = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

const boost::system::result<TcpTableFunction>& tcpTable() {
    static const SystemLibrary iphlpapi("iphlpapi.dll");
    static const auto found = systemFunction<TcpTableFunction>(iphlpapi, "GetExtendedTcpTable");
    return found;
}

// Under Wine, GetExtendedTcpTable (and GetTcpTable) take the table through
// NsiAllocateAndGetTable, which starts with room for 64 rows whatever the
// caller's buffer: past 64 rows each call reads the system's table three
// times (the short try, a count, the rows), and each time Linux walks all
// of its connections, of every namespace, twice (IPv4 and IPv6). With 500
// other rows that is 35 ms a call, where one read into a buffer that is
// large enough takes 12. So under Wine the wait reads the NSI TCP table that
// Wine's IP Helper reads, laid out as Wine's source has it; Wine refuses a
// read whose row parts have other sizes, and the start's probe then keeps
// to the IP Helper. On Windows, which answers the IP Helper's call in
// microseconds, the documented call is the only one.
using NsiEnumerateFunction = DWORD(WINAPI*)(DWORD, DWORD, const void*, DWORD, void*, DWORD, void*,
                                            DWORD, void*, DWORD, void*, DWORD, DWORD*);

struct NsiModuleId {
    USHORT length;
    int type;
    GUID guid;
};
constexpr NsiModuleId nsiTcpModule{sizeof(NsiModuleId), 1,
                                   {0xeb004a03, 0x9b1a, 0x11d4,
                                    {0x91, 0x23, 0x00, 0x50, 0x04, 0x77, 0x59, 0xbc}}};
constexpr DWORD nsiTcpAllTable = 3;

union NsiAddress {
    ADDRESS_FAMILY family;
    sockaddr_in v4;
    sockaddr_in6 v6;
};
struct NsiTcpKey {
    NsiAddress local;
    NsiAddress remote;
};
struct NsiTcpDynamic {
    UINT state;
    UINT unknown[4];
};
static_assert(sizeof(NsiTcpKey) == 56 && sizeof(NsiTcpDynamic) == 20);

bool underWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

NsiEnumerateFunction nsiTable() {
    static const NsiEnumerateFunction found = []() -> NsiEnumerateFunction {
        if (!underWine()) {
            return nullptr;
        }
        static const SystemLibrary nsi("nsi.dll");
        const auto function =
            systemFunction<NsiEnumerateFunction>(nsi, "NsiEnumerateObjectsAllParameters");
        return function ? *function : nullptr;
    }();
    return found;
}

constexpr std::size_t nsiRowSize = sizeof(NsiTcpKey) + sizeof(NsiTcpDynamic);

// Whether the wait reads Wine's NSI table: so when the start's probe, under
// Wine, has read it whole with these sizes.
std::atomic<bool> readsNsi{false};

// One read of Wine's NSI table into `room`, its keys and then their dynamic
// parts. `rows` comes back as the rows read or, with
// ERROR_INSUFFICIENT_BUFFER, as the rows there are.
DWORD readNsiTable(std::vector<char>& room, DWORD& rows) {
    rows = static_cast<DWORD>(room.size() / nsiRowSize);
    DWORD answer = ERROR_MORE_DATA;
    if (rows > 0) {
        char* keys = room.data();
        char* dynamic = keys + rows * sizeof(NsiTcpKey);
        answer = nsiTable()(1, 0, &nsiTcpModule, nsiTcpAllTable, keys, sizeof(NsiTcpKey), nullptr,
                            0, dynamic, sizeof(NsiTcpDynamic), nullptr, 0, &rows);
    }
    if (answer != ERROR_MORE_DATA) {
        return answer;
    }
    // A short buffer counts only the rows it took: ask how many there are.
    rows = 0;
    answer = nsiTable()(1, 0, &nsiTcpModule, nsiTcpAllTable, nullptr, 0, nullptr, 0, nullptr, 0,
                        nullptr, 0, &rows);
    return answer == NO_ERROR ? ERROR_INSUFFICIENT_BUFFER : answer;
}

// The IPv4 rows of an NSI table read by readNsiTable, as the IP Helper's.
std::vector<TcpTableRow> ipv4Rows(const std::vector<char>& room, DWORD rows) {
    const auto* keys = reinterpret_cast<const NsiTcpKey*>(room.data());
    const auto* dynamic = reinterpret_cast<const NsiTcpDynamic*>(
        room.data() + room.size() / nsiRowSize * sizeof(NsiTcpKey));
    std::vector<TcpTableRow> ipv4;
    ipv4.reserve(rows);
    for (DWORD row = 0; row < rows; ++row) {
        const NsiTcpKey& key = keys[row];
        if (key.local.family != AF_INET) {
            continue;
        }
        ipv4.push_back({dynamic[row].state, key.local.v4.sin_addr.s_addr, key.local.v4.sin_port,
                        key.remote.v4.sin_addr.s_addr, key.remote.v4.sin_port});
    }
    return ipv4;
}

// One read of the IP Helper's table into `room`; `rows` as readNsiTable's.
DWORD readHelperTable(std::vector<char>& room, DWORD& rows) {
    auto size = static_cast<DWORD>(room.size());
    const DWORD answer = (*tcpTable())(room.empty() ? nullptr : room.data(), &size, FALSE,
                                       AF_INET, TCP_TABLE_BASIC_ALL, 0);
    if (answer == NO_ERROR) {
        rows = reinterpret_cast<const MIB_TCPTABLE*>(room.data())->dwNumEntries;
    } else {
        rows = static_cast<DWORD>(
            (std::max<std::size_t>(size, offsetof(MIB_TCPTABLE, table)) -
             offsetof(MIB_TCPTABLE, table)) / sizeof(MIB_TCPROW));
    }
    return answer;
}

DWORD readTable(std::vector<char>& room, DWORD& rows) {
    return readsNsi ? readNsiTable(room, rows) : readHelperTable(room, rows);
}

// The table's rows at the last look of any wait: a wait's buffer starts that
// large, so that its first look is one call too. The table holds the
// bridge's own TIME_WAIT rows, and every other program's connections.
std::atomic<DWORD> rowsSeen{0};

// Room for a table of `rows` rows and an eighth more, for the rows that come
// between two looks, so that the buffer grows once and not at each.
std::size_t roomFor(DWORD rows) {
    const std::size_t room = std::size_t{rows} + rows / 8 + 16;
    return readsNsi ? room * nsiRowSize : offsetof(MIB_TCPTABLE, table) + room * sizeof(MIB_TCPROW);
}

Endpoint endpointOf(const sockaddr_in& address) {
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), &address.sin_addr, endpoint.address.size());
    endpoint.port = ::ntohs(address.sin_port);
    return endpoint;
}

static_assert(sizeof(MIB_TCPROW) == sizeof(TcpTableRow));
static_assert(offsetof(MIB_TCPROW, dwLocalAddr) == offsetof(TcpTableRow, localAddress));
static_assert(offsetof(MIB_TCPROW, dwLocalPort) == offsetof(TcpTableRow, localPort));
static_assert(offsetof(MIB_TCPROW, dwRemoteAddr) == offsetof(TcpTableRow, remoteAddress));
static_assert(offsetof(MIB_TCPROW, dwRemotePort) == offsetof(TcpTableRow, remotePort));
static_assert(MIB_TCP_STATE_CLOSED == static_cast<int>(TcpTableState::closed));
static_assert(MIB_TCP_STATE_FIN_WAIT2 == static_cast<int>(TcpTableState::finWait2));
static_assert(MIB_TCP_STATE_TIME_WAIT == static_cast<int>(TcpTableState::timeWait));
static_assert(MIB_TCP_STATE_DELETE_TCB == static_cast<int>(TcpTableState::deleteTcb));

}  // namespace

AckWatching probeAckWatching() {
    if (!tcpTable()) {
        return AckWatching::unseen;
    }
    std::vector<char> room;
    DWORD rows = 0;
    if (nsiTable()) {
        readsNsi = true;
        DWORD answer = readNsiTable(room, rows);
        if (answer == ERROR_INSUFFICIENT_BUFFER) {
            room.resize(roomFor(rows));
            answer = readNsiTable(room, rows);
        }
        readsNsi = answer == NO_ERROR;
        if (readsNsi) {
            rowsSeen = rows;
            return AckWatching::polled;
        }
        room.clear();
    }
    const DWORD answer = readHelperTable(room, rows);
    if (answer != ERROR_INSUFFICIENT_BUFFER && answer != NO_ERROR) {
        return AckWatching::unseen;
    }
    rowsSeen = rows;
    return AckWatching::polled;
}

error_code armAcknowledgements(Native) {
    return {};
}

error_code watchAcknowledgements(Native socket, std::size_t, AckWatch& watch) {
    sockaddr_in local{};
    sockaddr_in remote{};
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(handle(socket), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        return lastError();
    }
    watch.local = endpointOf(local);
    watch.remote = endpointOf(remote);
    watch.table.resize(roomFor(rowsSeen));
    return {};
}

// A look is one call into the buffer kept in `watch`; only a table grown past
// it since the last look takes more, into a buffer grown to what the system
// asked for. What the table says of the connection: acknowledgedByTable
// (tcp_table.cpp).
bool endsSendingBeforeTheLooks(const AckWatch&) {
    // The table's FIN_WAIT2, our end acknowledged, is the only sign there is.
    return true;
}

Acknowledged acknowledged(Native, AckWatch& watch, error_code& error) {
    DWORD rows = 0;
    DWORD answer = readTable(watch.table, rows);
    while (answer == ERROR_INSUFFICIENT_BUFFER) {
        watch.table.resize(roomFor(rows));
        answer = readTable(watch.table, rows);
    }
    if (answer != NO_ERROR) {
        error = {static_cast<int>(answer), boost::system::system_category()};
        return Acknowledged::never;
    }
    rowsSeen = rows;
    if (readsNsi) {
        return acknowledgedByTable(ipv4Rows(watch.table, rows), watch, error);
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(watch.table.data());
    return acknowledgedByTable({reinterpret_cast<const TcpTableRow*>(table->table), rows}, watch,
                               error);
}

// Nothing signals an acknowledgement here: the wait looks in pauses.
error_code waitSignalled(Native, Clock::time_point) {
    return boost::asio::error::operation_not_supported;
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
