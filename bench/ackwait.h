/* The waits for a printer's acknowledgement that the benchmark's floors use,
 * so that a floor pays for the same wait as the bridge does:
 *
 *   none   no wait: the job is done once written (what the floors were before)
 *   outq   looks at SIOCOUTQ, the bytes written and not yet acknowledged,
 *          with the bridge's pauses between looks: 20 us, then each half as
 *          long again as the last, at most 4 ms
 *   stamp  the kernel's acknowledgement time-stamps, with ids: poll() for
 *          POLLERR, then the error queue until the stamp of the last byte
 *
 * Plain C, so that the floors' wait is nothing but system calls. */
#ifndef CALVEZUR_BENCH_ACKWAIT_H
#define CALVEZUR_BENCH_ACKWAIT_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum AckWait { ackWaitNone, ackWaitOutq, ackWaitStamp };

/* The wait a command line names ("none", "outq", "stamp"), or -1. */
int ackWaitNamed(const char* name);

/* Readies a connected socket before its first byte is written: for stamps,
 * arms them, so that ids count the bytes written from here on. Returns 0 or
 * an errno value. */
int ackPrepare(int fd, enum AckWait how);

/* Waits until the peer has acknowledged the `written` bytes written since
 * ackPrepare, for at most `timeoutNs`. Returns 0 once they are, ETIMEDOUT,
 * ECONNRESET for a connection that ended first, or another errno value.
 * With stamps, `ackedAt` (if not null) gets the kernel's CLOCK_REALTIME time
 * of the acknowledgement; otherwise it is left alone. */
int ackAwait(int fd, enum AckWait how, uint64_t written, int64_t timeoutNs,
             struct timespec* ackedAt);

#ifdef __cplusplus
}
#endif

#endif
