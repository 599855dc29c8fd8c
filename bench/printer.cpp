// A stand-in receipt printer for the benchmarks: it reads every connection to
// its end, so the bridge and the raw-connection floor meet exactly the same
// peer. A real printer takes one connection at a time; this one has a few
// threads accepting, so that it is never what limits a run: a sender that
// outpaces one reader fills the accept queue, and the next SYN then waits out
// a one-second retransmission that would swamp every figure.
//
// With ACK_DELAY_US it is a printer whose acknowledgements come late: each
// time data comes, it leaves it unread for that long, then writes one byte,
// which carries the acknowledgement of all that has come, and only then
// reads it, which opens the window for the next. With RECEIVE_BUFFER, its
// SO_RCVBUF, the window is small, as a real printer's is, and a job takes
// one such wait for each window's worth. TCP_QUICKACK is turned off on each
// connection as it is accepted, and again after each read, so that its
// kernel keeps the acknowledgement for the byte (or for its delayed-ACK
// timer, 40 ms on Linux). A connection does not inherit that from the
// listener, and a sender's first data mostly comes before accept() returns:
// that data is acknowledged at once, as a connection's first data is, so a
// job of one segment (7 B) meets no delay at all. Once a job has ended it prints
// "ack NS", NS the CLOCK_MONOTONIC time in nanoseconds when the byte that
// carried the acknowledgement of its last data had gone.
//
// Usage: calvezur-bench-printer PORT [LIFETIME_SECONDS [ACK_DELAY_US [RECEIVE_BUFFER]]]
// Prints "ready" once listening on 127.0.0.1:PORT. On SIGTERM, SIGINT or the
// end of its lifetime (600 s unless given) it prints "jobs=N bytes=M" and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Lock-free, so the signal handler may read them.
std::atomic<unsigned long long> jobs{0};
std::atomic<unsigned long long> bytes{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free);

char* appendNumber(char* out, unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// Only async-signal-safe calls: the tally must come out even when the signal
// lands in the middle of a read.
void reportAndExit(int) {
    char line[80];
    char* p = line;
    for (const char* s = "jobs="; *s; ++s) *p++ = *s;
    p = appendNumber(p, jobs.load());
    for (const char* s = " bytes="; *s; ++s) *p++ = *s;
    p = appendNumber(p, bytes.load());
    *p++ = '\n';
    (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(p - line));
    ::_exit(0);
}

void readJob(int connection, std::vector<char>& buffer) {
    for (;;) {
        const ssize_t n = ::read(connection, buffer.data(), buffer.size());
        if (n > 0) {
            bytes += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A sender that closes with the acknowledging byte unread resets the
        // connection; everything it sent before has been read by then.
        break;
    }
    ::close(connection);
    ++jobs;
}

void quickAckOff(int connection) {
    const int off = 0;
    ::setsockopt(connection, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
}

unsigned long long monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(now.tv_nsec);
}

// Each time data comes: waits `delayUs`, writes the byte that carries the
// acknowledgement, then reads what has come. Ends with the job.
void acknowledgeLate(int connection, long delayUs, std::vector<char>& buffer) {
    quickAckOff(connection);
    unsigned long long lastAck = 0;
    for (;;) {
        pollfd arrived{connection, POLLIN, 0};
        while (::poll(&arrived, 1, -1) < 0 && errno == EINTR) {
        }
        int queued = 0;
        if (::ioctl(connection, FIONREAD, &queued) != 0 || queued == 0) break;  // the end
        timespec pause{delayUs / 1000000, delayUs % 1000000 * 1000};
        while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
        }
        const char byte = 0;
        if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1) break;
        lastAck = monotonicNs();
        // One read: the window it opens lets the next data come at once,
        // which must wait in its turn.
        const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) bytes += static_cast<unsigned long long>(n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        quickAckOff(connection);
    }
    char line[48] = "ack ";
    char* end = appendNumber(line + 4, lastAck);
    *end++ = '\n';
    (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(end - line));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [LIFETIME_SECONDS [ACK_DELAY_US [RECEIVE_BUFFER]]]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const unsigned lifetime = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 600;
    const long ackDelayUs = argc > 3 ? std::atol(argv[3]) : -1;
    const int receiveBuffer = argc > 4 ? std::atoi(argv[4]) : 0;

    struct sigaction action {};
    action.sa_handler = reportAndExit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);
    ::alarm(lifetime);  // a forgotten printer must not outlive the run

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listen(), so that the window offered in the handshake is
    // already the small one; accepted connections inherit it.
    if (receiveBuffer > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::perror("printer: listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const auto readJobs = [listener, ackDelayUs] {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                std::perror("printer: accept");
                std::exit(1);
            }
            if (ackDelayUs >= 0) acknowledgeLate(connection, ackDelayUs, buffer);
            readJob(connection, buffer);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(readJobs);
    for (auto& reader : readers) reader.join();
}
