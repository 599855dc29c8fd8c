#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

void closeWrite(Native socket) {
    ::shutdown(fd(socket), SHUT_WR);
}

void resetOnClose(Native socket) {
    const linger now{1, 0};
    ::setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void close(Native socket) {
    ::close(fd(socket));
}

namespace {

// The time-stamp asked for: one when the peer acknowledges the last byte of
// each send (TX_ACK), keyed by that byte's offset (OPT_ID: on TCP the key
// counts bytes, from the unacknowledged sequence at the time it is armed,
// which is the first byte when it is armed before any is written; so
// OPT_ID_TCP, which Debian 12's headers lack, would add nothing), without
// the packet itself (OPT_TSONLY). Each time-stamp lands in the socket's
// error queue, which poll() reports as POLLERR: the wait sleeps until the
// kernel has news and takes no look in between.
constexpr int ackStamps =
    SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;

bool armed(int socket) {
    int flags = 0;
    socklen_t length = sizeof flags;
    return ::getsockopt(socket, SOL_SOCKET, SO_TIMESTAMPING, &flags, &length) == 0 &&
           (flags & ackStamps) == ackStamps;
}

// Whether `key` names `last` or a later byte, the keys wrapping at 2^32 as
// TCP's sequence numbers do (the kernel's before() and after()).
bool reaches(std::uint32_t key, std::uint32_t last) {
    return static_cast<std::int32_t>(key - last) >= 0;
}

// Takes messages from the socket's error queue without waiting, until one is
// the acknowledgement time-stamp of `last` or a later byte (true) or the
// queue is empty. Earlier bytes' time-stamps, one per send that was cut
// short, are dropped.
bool stampArrived(int socket, std::uint32_t last, error_code& error) {
    for (;;) {
        alignas(cmsghdr) char control[512];
        char data[1];
        iovec part{data, sizeof data};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = lastError();
            }
            return false;
        }
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
             item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != SOL_IP || item->cmsg_type != IP_RECVERR) {
                continue;
            }
            sock_extended_err report;
            std::memcpy(&report, CMSG_DATA(item), sizeof report);
            if (report.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && report.ee_info == SCM_TSTAMP_ACK &&
                reaches(report.ee_data, last)) {
                return true;
            }
        }
    }
}

// The connection's pending error, taken; {} when there is none.
error_code pendingError(int socket) {
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        return lastError();
    }
    return {failure, boost::system::system_category()};
}

// One look on a socket armed for time-stamps. The kernel queues a byte's
// time-stamp as it takes the acknowledgement, so before any reset that
// follows it: once the connection has ended, its queue holds all it ever
// will, and is read once more before the end is judged.
Acknowledged stampedLook(int socket, std::uint32_t last, error_code& error) {
    if (stampArrived(socket, last, error)) {
        return Acknowledged::all;
    }
    if (error) {
        return Acknowledged::never;
    }
    pollfd state{socket, 0, 0};
    const short seen = ::poll(&state, 1, 0) == 1 ? state.revents : 0;
    if ((seen & (POLLHUP | POLLERR)) == 0) {
        return Acknowledged::notYet;
    }
    if (stampArrived(socket, last, error)) {
        return Acknowledged::all;
    }
    if (error) {
        return Acknowledged::never;
    }
    if ((seen & POLLHUP) != 0) {
        error = boost::asio::error::connection_reset;
        return Acknowledged::never;
    }
    // POLLERR with an empty queue is the connection's error, which would
    // otherwise wake every wait at once until the deadline.
    if ((error = pendingError(socket))) {
        return Acknowledged::never;
    }
    return Acknowledged::notYet;
}

// Linux's SIOCOUTQ is the bytes written and not yet acknowledged (the send
// sequence's end less the oldest unacknowledged byte), unsent ones included,
// asked of the socket alone: the wait where the kernel gives no time-stamps.
// After a reset Linux keeps both sequence numbers, so the count still says
// how much the printer had acknowledged when it reset. TCP_INFO would serve
// too, but its layout grows with each kernel and it counts segments, not
// bytes, where this is one number.
Acknowledged queuedLook(int socket, error_code& error) {
    // Whether the connection has ended is asked first: once it has, the count
    // after it is final.
    pollfd state{socket, 0, 0};
    const bool ended = ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
    int unacknowledged = 0;
    if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0) {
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

// A loopback connection of the probe's own, to a listener that never
// accepts it (the kernel completes the handshake and acknowledges data for
// it all the same): armed, one byte sent, and its time-stamp awaited for at
// most a second. Only a kernel that takes the option on a connected socket
// and keeps its word counts as signalling.
bool stampsArrive() {
    constexpr Clock::duration patience = std::chrono::seconds(1);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool arrived = false;
    sockaddr_in address = socketAddress(Endpoint{{127, 0, 0, 1}, 0});
    socklen_t length = sizeof address;
    const char byte = 0;
    if (listener >= 0 && probe >= 0 &&
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        !armAcknowledgements(static_cast<Native>(probe)) && armed(probe) &&
        ::send(probe, &byte, 1, MSG_NOSIGNAL) == 1) {
        const auto deadline = Clock::now() + patience;
        error_code error;
        Acknowledged state = Acknowledged::notYet;
        while ((state = stampedLook(probe, 0, error)) == Acknowledged::notYet &&
               !waitSignalled(static_cast<Native>(probe), deadline)) {
        }
        arrived = state == Acknowledged::all;
    }
    for (const int opened : {probe, listener}) {
        if (opened >= 0) {
            ::close(opened);
        }
    }
    return arrived;
}

bool outstandingBytesVisible() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    int unacknowledged = 0;
    const bool visible = ::ioctl(probe, SIOCOUTQ, &unacknowledged) == 0;
    ::close(probe);
    return visible;
}

}  // namespace

// Neither way ends sending, so the printer sees the job end only when it is
// closed, as before. Waiting for FIN_WAIT2 would need the printer to
// acknowledge our end as well, which a printer that resets after reading
// everything never does when its acknowledgement was delayed.
AckWatching probeAckWatching() {
    if (stampsArrive()) {
        return AckWatching::signalled;
    }
    return outstandingBytesVisible() ? AckWatching::polledInstead : AckWatching::unseen;
}

error_code armAcknowledgements(Native socket) {
    if (::setsockopt(fd(socket), SOL_SOCKET, SO_TIMESTAMPING, &ackStamps, sizeof ackStamps) != 0) {
        return lastError();
    }
    return {};
}

error_code watchAcknowledgements(Native socket, std::size_t written, AckWatch& watch) {
    watch.signalled = armed(fd(socket));
    watch.nothingWritten = written == 0;
    watch.lastByte = static_cast<std::uint32_t>(written - 1);
    return {};
}

bool endsSendingBeforeTheLooks(const AckWatch& watch) {
    // A time-stamp's key is the last data byte's, whatever follows it.
    return watch.signalled;
}

Acknowledged acknowledged(Native socket, AckWatch& watch, error_code& error) {
    if (!watch.signalled) {
        return queuedLook(fd(socket), error);
    }
    if (watch.nothingWritten) {
        return Acknowledged::all;
    }
    return stampedLook(fd(socket), watch.lastByte, error);
}

error_code waitSignalled(Native socket, Clock::time_point deadline) {
    // POLLERR and POLLHUP are reported whatever is asked for.
    return waitFor(socket, 0, deadline);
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
