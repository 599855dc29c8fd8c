// The calls of each platform (native_posix.cpp, native_windows.cpp) that the
// sockets, the listener and the dial are made of. None of them blocks, but the
// waits: each of those ends by its deadline with asio::error::timed_out, and
// the accept wait by a connection or a stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "os/listener.hpp"
#include "os/socket.hpp"

namespace calvezur::os::native {

using Native = Socket::Native;

// A non-blocking TCP socket that no child process inherits.
error_code open(Native& opened);

// Starts a connect; would_block means it goes on, and waitConnected ends it.
error_code startConnect(Native socket, const Endpoint& endpoint);
error_code waitConnected(Native socket, Clock::time_point deadline);

// What the socket gives or takes now: would_block when that is nothing.
std::size_t receiveNow(Native socket, char* data, std::size_t size, error_code& error);
std::size_t sendNow(Native socket, const char* data, std::size_t size, error_code& error);

error_code waitReadable(Native socket, Clock::time_point deadline);
error_code waitWritable(Native socket, Clock::time_point deadline);

// Ends sending, as Go's CloseWrite: the peer reads its end of the stream
// after the last byte written. On a connection that has already ended it
// does nothing, and the callers have nothing to do about that.
void closeWrite(Native socket);
// Makes the close that follows reset the connection (SO_LINGER {1, 0}): what
// is still queued to send is dropped, and the peer gets a reset.
void resetOnClose(Native socket);
void close(Native socket);

// How acknowledgements are learnt on this system (socket.hpp's AckWatching),
// found by trying: on Linux a loopback connection of its own that asks for a
// time-stamp and gets it.
AckWatching probeAckWatching();
// Asks, just after the connect and before any byte is written, that the
// system signal each acknowledgement (Linux's time-stamps); nothing elsewhere.
error_code armAcknowledgements(Native socket);

// What the peer's stack has acknowledged of the bytes written on a socket.
enum class Acknowledged {
    all,     // every byte
    notYet,  // some bytes are not acknowledged yet
    never,   // the connection has ended with bytes not acknowledged
};
// What acknowledged() needs to find the connection and its last byte again.
// Each system uses its own part.
struct AckWatch {
    // Windows: the connection's two ends, and the buffer the table is read
    // into, kept from look to look so that a look is one call.
    Endpoint local;
    Endpoint remote;
    std::vector<char> table{};
    // Linux: whether the socket was armed, so that waitSignalled() wakes on
    // each time-stamp, and the time-stamp key of the last byte written (the
    // kernel counts keys in bytes from the first one, modulo 2^32).
    bool signalled = false;
    std::uint32_t lastByte = 0;
    bool nothingWritten = false;
};
// Readies `watch` once `written` bytes have been written since the connect.
// It only reads.
error_code watchAcknowledgements(Native socket, std::size_t written, AckWatch& watch);
// Whether sending ends before the first look. Where the looks count our end
// among the bytes not yet acknowledged (Linux's SIOCOUTQ), it must not: a
// printer that takes the whole job and resets before it acknowledges our end
// would look like one that never had it.
bool endsSendingBeforeTheLooks(const AckWatch& watch);
// Where the connection stands now, in one look; on `never`, `error` is why.
Acknowledged acknowledged(Native socket, AckWatch& watch, error_code& error);
// For a watch that is signalled: waits until the system has signalled
// something about the connection (it may be an acknowledgement that is not
// the last byte's), or `deadline` passes (asio::error::timed_out).
error_code waitSignalled(Native socket, Clock::time_point deadline);

// One row of Windows' basic TCP table, laid out as MIB_TCPROW: the state as a
// MIB_TCP_STATE number, each address with its bytes in network order as they
// lie in memory, each port in network order in the low 16 bits of its field
// (the high 16 may hold anything).
struct TcpTableRow {
    std::uint32_t state;
    std::uint32_t localAddress;
    std::uint32_t localPort;
    std::uint32_t remoteAddress;
    std::uint32_t remotePort;
};
// The MIB_TCP_STATE numbers that tell the wait something.
enum class TcpTableState : std::uint32_t {
    closed = 1,
    finWait2 = 7,
    timeWait = 11,
    deleteTcb = 12,
};
// Where the connection whose two ends `watch` holds stands, by its row in
// `rows`; connection_reset in `error` when it has none or one that has ended.
// The row is found by both ends: an earlier connection to the same printer
// keeps its row, in TIME_WAIT, for minutes, and only the local port tells the
// two apart. Pure, so that it is tested where Windows is not.
Acknowledged acknowledgedByTable(std::span<const TcpTableRow> rows, const AckWatch& watch,
                                 error_code& error);

// A non-blocking listening socket that no child process inherits, bound with
// the one address option of the platform, and the port it got.
error_code openListener(const Endpoint& endpoint, Native& opened, std::uint16_t& port);
// A connection waiting on the listener, as a non-blocking socket that no child
// process inherits: would_block when there is none (its client may have given
// up since the wait).
error_code acceptNow(Native listener, Native& accepted);

error_code openWake(Wake& opened);
void signal(const Wake& wake);
void closeWake(Wake& wake);
// Waits, with no time-out, until the listener has a connection waiting or
// `wake` has been signalled (operation_aborted).
error_code waitAcceptable(Native listener, const Wake& wake);

}  // namespace calvezur::os::native
