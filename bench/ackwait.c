#define _GNU_SOURCE
#include "ackwait.h"

#include <errno.h>
#include <limits.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

/* The bridge's pauses between two SIOCOUTQ looks (os/socket.cpp). */
static const int64_t firstPauseNs = 20 * 1000;
static const int64_t longestPauseNs = 4 * 1000 * 1000;

static int64_t nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int ackWaitNamed(const char* name) {
    if (strcmp(name, "none") == 0) return ackWaitNone;
    if (strcmp(name, "outq") == 0) return ackWaitOutq;
    if (strcmp(name, "stamp") == 0) return ackWaitStamp;
    return -1;
}

int ackPrepare(int fd, enum AckWait how) {
    if (how != ackWaitStamp) return 0;
    /* SOFTWARE only lets the stamp carry its time, which the benchmark shows
     * beside the figures; the kernel takes that time for every stamp anyway. */
    const unsigned flags = SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_OPT_ID |
                           SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_SOFTWARE;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0 ? 0 : errno;
}

/* The poll() and SIOCOUTQ look of the bridge: whether the connection has
 * ended is asked first, since once it has the count after it is final. */
static int outqLook(int fd, int* done) {
    struct pollfd state = {fd, 0, 0};
    const int ended = poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return errno;
    if (unacknowledged == 0) {
        *done = 1;
        return 0;
    }
    return ended ? ECONNRESET : 0;
}

static int outqAwait(int fd, int64_t deadline) {
    for (int64_t pause = firstPauseNs;; pause = pause * 3 / 2 < longestPauseNs ? pause * 3 / 2
                                                                               : longestPauseNs) {
        int done = 0;
        const int error = outqLook(fd, &done);
        if (error != 0 || done) return error;
        const int64_t left = deadline - nowNs();
        if (left <= 0) return ETIMEDOUT;
        const int64_t sleep = pause < left ? pause : left;
        const struct timespec t = {(time_t)(sleep / 1000000000), (long)(sleep % 1000000000)};
        nanosleep(&t, NULL);
    }
}

/* Drains the error queue: 1 once the stamp of the byte `lastKey` (or a later
 * one) has come, 0 when the queue is empty before it, or -errno. */
static int stampRead(int fd, uint32_t lastKey, struct timespec* ackedAt) {
    for (;;) {
        char control[512];
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
        }
        struct timespec stamp = {0, 0};
        int last = 0;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != NULL;
             c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
                struct scm_timestamping stamps;
                memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
                stamp = stamps.ts[0];
            } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                       (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                struct sock_extended_err error;
                memcpy(&error, CMSG_DATA(c), sizeof error);
                /* Ids are byte offsets modulo 2^32: compared as a distance. */
                last = error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                       error.ee_info == SCM_TSTAMP_ACK &&
                       (int32_t)(error.ee_data - lastKey) >= 0;
            }
        }
        if (last) {
            if (ackedAt != NULL) *ackedAt = stamp;
            return 1;
        }
    }
}

static int stampAwait(int fd, uint32_t lastKey, int64_t deadline, struct timespec* ackedAt) {
    /* The first look comes before any wait: the stamp may be in already. */
    const int got = stampRead(fd, lastKey, ackedAt);
    if (got != 0) return got > 0 ? 0 : -got;
    for (;;) {
        const int64_t left = deadline - nowNs();
        if (left <= 0) return ETIMEDOUT;
        /* Rounded up, so that the wait never ends before the deadline. */
        const int64_t ms = (left + 999999) / 1000000;
        struct pollfd watched = {fd, 0, 0};
        const int ready = poll(&watched, 1, ms < INT_MAX ? (int)ms : INT_MAX);
        if (ready < 0 && errno != EINTR) return errno;
        if (ready <= 0 || (watched.revents & (POLLERR | POLLHUP)) == 0) continue;
        const int more = stampRead(fd, lastKey, ackedAt);
        if (more != 0) return more > 0 ? 0 : -more;
        /* Woken with no last stamp queued: an earlier write's stamp, or a
         * failed or hung-up connection, after which it can no longer come. */
        int failure = 0;
        socklen_t length = sizeof failure;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure != 0) return failure;
        if ((watched.revents & POLLHUP) != 0) return ECONNRESET;
    }
}

int ackAwait(int fd, enum AckWait how, uint64_t written, int64_t timeoutNs,
             struct timespec* ackedAt) {
    if (how == ackWaitNone || written == 0) return 0;
    const int64_t deadline = nowNs() + timeoutNs;
    if (how == ackWaitOutq) return outqAwait(fd, deadline);
    return stampAwait(fd, (uint32_t)(written - 1), deadline, ackedAt);
}
