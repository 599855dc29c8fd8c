// The calls of each platform (native_posix.cpp, native_windows.cpp) that the
// sockets, the listener and the dial are made of. None of them blocks, but the
// waits: each of those ends by its deadline with asio::error::timed_out, and
// the accept wait by a connection or a stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

void shutdownSend(Native socket);
// Makes the close that follows reset the connection (SO_LINGER {1, 0}): what
// is still queued to send is dropped, and the peer gets a reset.
void resetOnClose(Native socket);
void close(Native socket);

// What the peer's stack has acknowledged of the bytes written on a socket.
enum class Acknowledged {
    all,     // every byte
    notYet,  // some bytes are not acknowledged yet
    never,   // the connection has ended with bytes not acknowledged
};
// What acknowledged() needs to find the connection again: its two ends.
struct AckWatch {
    Endpoint local;
    Endpoint remote;
};
// Whether acknowledged() can answer on this system at all.
bool acknowledgementsVisible();
// Readies `watch` once every byte has been written (and on Windows ends
// sending, since only the acknowledgement of the end shows there).
error_code watchAcknowledgements(Native socket, AckWatch& watch);
// Where the connection stands now; never sets `error` to why it ended.
Acknowledged acknowledged(Native socket, const AckWatch& watch, error_code& error);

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
