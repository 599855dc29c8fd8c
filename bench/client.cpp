// Load and footprint probes for the bridge, run by scripts/bench. Every
// connection goes to 127.0.0.1: the bridge's port or the stand-in printer's.
//
//   jobs   --code C --tag T --count N --size S [--clients K]
//          N print jobs of S bytes through the bridge from K kept-alive clients
//   floor  --count N --size S [--wait W]
//          N raw connect + write + wait + close of S bytes to the printer
//   composite --code C --count N --size S --port P [--wait W]
//          N times, one after the other: the job's body POSTed to the
//          reference server on port P over a kept-alive connection and its
//          answer read, then one raw connect + write + wait + close to the
//          printer
//   hold   --code C --conns N --pid P
//          N kept-alive connections left idle, and the bridge's memory and threads
//   banner --exe PATH [--runs N]
//          time from starting the bridge to its pairing code line
//
// W is the wait for the printer's acknowledgement of the whole job (none,
// outq or stamp; bench/ackwait.h), none unless given. With stamp, floor also
// gives the median and 99th percentile of the kernel's acknowledgement time
// less the end of the write (ack_p50_us, ack_p99_us): how late the printer's
// acknowledgement came. jobs, floor and composite take --times FILE: each
// job's end, as CLOCK_MONOTONIC nanoseconds, one a line in the order they end.
// switches= is this process's context switches, voluntary and not.
//
// Each prints one line of key=value results on standard output. Every loop is
// bounded by its count and by --max-seconds (60 unless given).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ackwait.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t bridgePort = 17853;
constexpr std::uint16_t printerPort = 19100;
constexpr std::string_view bridgeHost = "127.0.0.1:17853";
constexpr std::string_view origin = "https://pedidos.example.com";
constexpr std::string_view jobPrefix{"\x1b\x40\x1b\x42", 4};
constexpr std::string_view jobSuffix{"\x1d\x56\x00", 3};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "calvezur-bench-client: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct Options {
    std::map<std::string, std::string> values;

    std::string text(const std::string& name, const char* fallback = nullptr) const {
        const auto found = values.find(name);
        if (found != values.end()) return found->second;
        if (fallback != nullptr) return fallback;
        std::fprintf(stderr, "calvezur-bench-client: --%s is required\n", name.c_str());
        std::exit(2);
    }
    long number(const std::string& name, const char* fallback = nullptr) const {
        return std::strtol(text(name, fallback).c_str(), nullptr, 10);
    }
};

// Only the loopback address is ever dialled: this program must not be able to
// send anything off the machine, whatever it is given.
int connectLoopback(std::uint16_t port, bool noDelay) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connect");
    }
    if (noDelay) {
        // As browsers do: a request must not wait for the previous one's ack.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

bool sendAll(int fd, std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    iovec* part = parts;
    int count = body.empty() ? 1 : 2;
    while (count > 0) {
        const ssize_t n = ::writev(fd, part, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
    return true;
}

// Reads one response and returns its status, or 0 when the connection failed.
// `closing` tells whether the server said it will close the connection.
struct Response {
    int status = 0;
    bool closing = false;
};
Response readResponse(int fd, std::string& buffer) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return {};
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Response response;
    if (buffer.size() > 12 && buffer.compare(0, 5, "HTTP/") == 0) {
        response.status = std::atoi(buffer.c_str() + 9);
    }
    std::string head = buffer.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t bodyBytes = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        bodyBytes = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    response.closing = head.find("\r\nconnection: close") != std::string::npos;
    const std::size_t whole = headEnd + 4 + bodyBytes;
    while (buffer.size() < whole) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return {};
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, whole);
    return response;
}

std::string jobBody(std::size_t size) {
    const std::size_t frame = jobPrefix.size() + jobSuffix.size();
    std::string body(jobPrefix);
    body.append(size > frame ? size - frame : 0, 'x');
    body += jobSuffix;
    return body;
}

// Nearest-rank percentile of microsecond samples, sorted in place.
double percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// steady_clock is CLOCK_MONOTONIC here, the clock the printer's "ack" lines
// use, so the two can be set side by side.
long long monotonicNs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void writeTimes(const Options& options, const std::vector<long long>& ends) {
    const std::string path = options.text("times", "");
    if (path.empty()) return;
    std::ofstream out(path);
    for (const long long end : ends) out << end << '\n';
}

AckWait waitOf(const Options& options) {
    const int how = ackWaitNamed(options.text("wait", "none").c_str());
    if (how < 0) {
        std::fprintf(stderr, "calvezur-bench-client: --wait is none, outq or stamp\n");
        std::exit(2);
    }
    return static_cast<AckWait>(how);
}

// The bridge's own deadline for a whole delivery.
constexpr std::int64_t ackTimeoutNs = 4'000'000'000;

// Connect, write, wait and close, as the bridge delivers a job. `ackLateUs`
// gets how long after the write the kernel saw the acknowledgement, when the
// wait is stamp.
bool deliverRaw(std::string_view body, AckWait how, std::vector<double>* ackLateUs) {
    // The same socket options as the bridge's printer link: none but what
    // the wait arms.
    const int fd = connectLoopback(printerPort, false);
    bool sent = ackPrepare(fd, how) == 0 && sendAll(fd, {}, body);
    timespec written{};
    ::clock_gettime(CLOCK_REALTIME, &written);
    timespec acked{};
    sent = sent && ackAwait(fd, how, body.size(), ackTimeoutNs, &acked) == 0;
    ::close(fd);
    if (sent && how == ackWaitStamp && ackLateUs != nullptr) {
        ackLateUs->push_back(static_cast<double>(acked.tv_sec - written.tv_sec) * 1e6 +
                             static_cast<double>(acked.tv_nsec - written.tv_nsec) / 1e3);
    }
    return sent;
}

void printRun(const char* kind, std::size_t asked, std::size_t ok, std::size_t failed,
              Clock::duration wall, std::vector<double>& latencies, const char* extra = "") {
    const double seconds = std::chrono::duration<double>(wall).count();
    const double p50 = percentile(latencies, 50);
    const double p99 = percentile(latencies, 99);
    const double max = percentile(latencies, 100);
    // This process's context switches, every thread's: what its waits cost in
    // wake-ups.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "%s asked=%zu ok=%zu failed=%zu seconds=%.3f rate=%.1f p50_us=%.1f p99_us=%.1f "
        "max_us=%.1f switches=%ld%s\n",
        kind, asked, ok, failed, seconds, seconds > 0 ? static_cast<double>(ok) / seconds : 0, p50,
        p99, max, usage.ru_nvcsw + usage.ru_nivcsw, extra);
}

int runJobs(const Options& options) {
    const std::string code = options.text("code");
    const std::string tag = options.text("tag");
    const auto count = static_cast<std::size_t>(options.number("count"));
    const auto size = static_cast<std::size_t>(options.number("size"));
    const auto clients = static_cast<std::size_t>(std::max(1L, options.number("clients", "1")));
    const auto deadline = Clock::now() + std::chrono::seconds(options.number("max-seconds", "60"));
    const std::string body = jobBody(size);

    std::vector<std::vector<double>> latencies(clients);
    std::vector<std::vector<long long>> ends(clients);
    std::vector<std::size_t> ok(clients, 0);
    std::vector<std::size_t> failed(clients, 0);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (std::size_t c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            latencies[c].reserve(count / clients + 1);
            int fd = connectLoopback(bridgePort, true);
            std::string buffer;
            std::string head;
            for (;;) {
                const std::size_t job = next.fetch_add(1);
                if (job >= count || Clock::now() >= deadline) break;
                head = "POST /imprimir HTTP/1.1\r\nHost: ";
                head += bridgeHost;
                head += "\r\nOrigin: ";
                head += origin;
                head += "\r\nX-Calvezur: " + code;
                head += "\r\nX-Job: " + tag + "-" + std::to_string(job);
                head += "\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
                head += std::to_string(body.size());
                head += "\r\n\r\n";
                const auto sentAt = Clock::now();
                Response response;
                if (sendAll(fd, head, body)) response = readResponse(fd, buffer);
                const auto answeredAt = Clock::now();
                latencies[c].push_back(microseconds(answeredAt - sentAt));
                ends[c].push_back(monotonicNs(answeredAt));
                if (response.status == 204) {
                    ++ok[c];
                } else {
                    if (failed[c]++ == 0) {
                        std::fprintf(stderr, "job %zu: status %d\n", job, response.status);
                    }
                }
                if (response.status == 0 || response.closing) {
                    ::close(fd);
                    buffer.clear();
                    fd = connectLoopback(bridgePort, true);
                }
            }
            ::close(fd);
        });
    }
    for (auto& thread : threads) thread.join();
    const auto wall = Clock::now() - started;

    std::vector<double> all;
    std::vector<long long> allEnds;
    std::size_t okTotal = 0, failedTotal = 0;
    for (std::size_t c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        allEnds.insert(allEnds.end(), ends[c].begin(), ends[c].end());
        okTotal += ok[c];
        failedTotal += failed[c];
    }
    std::sort(allEnds.begin(), allEnds.end());
    writeTimes(options, allEnds);
    printRun("jobs", count, okTotal, failedTotal, wall, all);
    return failedTotal == 0 && okTotal == count ? 0 : 1;
}

int runFloor(const Options& options) {
    const auto count = static_cast<std::size_t>(options.number("count"));
    const auto size = static_cast<std::size_t>(options.number("size"));
    const AckWait how = waitOf(options);
    const auto deadline = Clock::now() + std::chrono::seconds(options.number("max-seconds", "60"));
    const std::string body = jobBody(size);
    std::vector<double> latencies;
    std::vector<double> ackLate;
    std::vector<long long> ends;
    latencies.reserve(count);
    ends.reserve(count);
    std::size_t ok = 0, failed = 0;
    const auto started = Clock::now();
    for (std::size_t i = 0; i < count && Clock::now() < deadline; ++i) {
        const auto t0 = Clock::now();
        const bool sent = deliverRaw(body, how, &ackLate);
        const auto t1 = Clock::now();
        latencies.push_back(microseconds(t1 - t0));
        ends.push_back(monotonicNs(t1));
        sent ? ++ok : ++failed;
    }
    const auto wall = Clock::now() - started;
    writeTimes(options, ends);
    char extra[80] = "";
    if (how == ackWaitStamp) {
        std::snprintf(extra, sizeof extra, " ack_p50_us=%.1f ack_p99_us=%.1f",
                      percentile(ackLate, 50), percentile(ackLate, 99));
    }
    printRun("floor", count, ok, failed, wall, latencies, extra);
    return failed == 0 && ok == count ? 0 : 1;
}

// What a bridge that cost nothing beyond one HTTP exchange carrying the body
// and one printer connection could reach from one client.
int runComposite(const Options& options) {
    const std::string code = options.text("code");
    const auto count = static_cast<std::size_t>(options.number("count"));
    const auto size = static_cast<std::size_t>(options.number("size"));
    const auto port = static_cast<std::uint16_t>(options.number("port"));
    const AckWait how = waitOf(options);
    const auto deadline = Clock::now() + std::chrono::seconds(options.number("max-seconds", "60"));
    const std::string body = jobBody(size);
    std::string head = "POST /imprimir HTTP/1.1\r\nHost: ";
    head += bridgeHost;
    head += "\r\nOrigin: ";
    head += origin;
    head += "\r\nX-Calvezur: " + code;
    head += "\r\nX-Job: composite\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\n\r\n";
    std::vector<double> latencies;
    std::vector<long long> ends;
    latencies.reserve(count);
    ends.reserve(count);
    std::size_t ok = 0, failed = 0;
    int server = connectLoopback(port, true);
    std::string buffer;
    const auto started = Clock::now();
    for (std::size_t i = 0; i < count && Clock::now() < deadline; ++i) {
        const auto t0 = Clock::now();
        Response response;
        if (sendAll(server, head, body)) response = readResponse(server, buffer);
        const bool sent = deliverRaw(body, how, nullptr);
        const auto t1 = Clock::now();
        latencies.push_back(microseconds(t1 - t0));
        ends.push_back(monotonicNs(t1));
        response.status == 204 && sent ? ++ok : ++failed;
        if (response.status == 0 || response.closing) {
            ::close(server);
            buffer.clear();
            server = connectLoopback(port, true);
        }
    }
    ::close(server);
    const auto wall = Clock::now() - started;
    writeTimes(options, ends);
    printRun("composite", count, ok, failed, wall, latencies);
    return failed == 0 && ok == count ? 0 : 1;
}

// VmRSS in KiB and Threads of a process, from /proc/PID/status.
struct Usage {
    long rssKb = -1;
    long threads = -1;
    long descriptors = -1;
};
Usage usageOf(long pid) {
    Usage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("Threads:", 0) == 0)
            usage.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    std::error_code ec;
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    if (!ec) usage.descriptors = std::distance(fds, std::filesystem::directory_iterator());
    return usage;
}

int runHold(const Options& options) {
    const std::string code = options.text("code");
    const auto conns = static_cast<std::size_t>(options.number("conns"));
    const long pid = options.number("pid");
    const auto deadline = Clock::now() + std::chrono::seconds(options.number("max-seconds", "60"));

    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const Usage idle = usageOf(pid);

    std::string request = "POST /estado HTTP/1.1\r\nHost: ";
    request += bridgeHost;
    request += "\r\nOrigin: ";
    request += origin;
    request += "\r\nX-Calvezur: " + code + "\r\nContent-Length: 0\r\n\r\n";
    std::vector<int> fds;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < conns && Clock::now() < deadline; ++i) {
        const int fd = connectLoopback(bridgePort, true);
        std::string buffer;
        const Response response = sendAll(fd, request, {}) ? readResponse(fd, buffer) : Response{};
        if (response.status != 204 || response.closing) ++failed;
        fds.push_back(fd);
    }
    // Each connection is answered before the next opens, so all are idle now;
    // the pause lets the last threads settle into their wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Usage held = usageOf(pid);

    for (const int fd : fds) ::close(fd);
    const auto closedAt = Clock::now();
    Usage after = usageOf(pid);
    while (after.threads > idle.threads && Clock::now() - closedAt < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = usageOf(pid);
    }
    const double drainMs =
        std::chrono::duration<double, std::milli>(Clock::now() - closedAt).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = usageOf(pid);

    std::printf(
        "hold conns=%zu failed=%zu idle_rss_kb=%ld idle_threads=%ld held_rss_kb=%ld "
        "held_threads=%ld per_conn_kb=%.1f fds_per_conn=%.2f after_rss_kb=%ld "
        "after_threads=%ld drain_ms=%.0f\n",
        fds.size(), failed, idle.rssKb, idle.threads, held.rssKb, held.threads,
        fds.empty()
            ? 0.0
            : static_cast<double>(held.rssKb - idle.rssKb) / static_cast<double>(fds.size()),
        fds.empty() ? 0.0
                    : static_cast<double>(held.descriptors - idle.descriptors) /
                          static_cast<double>(fds.size()),
        after.rssKb, after.threads, drainMs);
    return failed == 0 && fds.size() == conns ? 0 : 1;
}

// Starts the bridge with its output on a pipe and returns the time until the
// pairing code line has been read whole, or a negative time if it never came.
double timeToBanner(const std::string& exe) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};

    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn");
    ::close(out[1]);
    constexpr std::string_view codeLine = "Codigo para la pestana Impresoras: ";
    std::string seen;
    double elapsed = -1;
    for (;;) {
        char chunk[512];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
        const auto at = seen.find(codeLine);
        if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            break;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    return elapsed;
}

int runBanner(const Options& options) {
    const std::string exe = options.text("exe");
    const long runs = std::max(1L, options.number("runs", "15"));
    const auto deadline = Clock::now() + std::chrono::seconds(options.number("max-seconds", "60"));
    std::vector<double> times;
    for (long i = 0; i < runs && Clock::now() < deadline; ++i) {
        const double ms = timeToBanner(exe);
        if (ms < 0) {
            std::fprintf(stderr, "calvezur-bench-client: the bridge printed no pairing code\n");
            return 1;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("banner runs=%zu median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", times.size(),
                times[times.size() / 2], times.front(), times.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s jobs|floor|composite|hold|banner --name value...\n",
                     argv[0]);
        return 2;
    }
    // A bridge that drops a connection must show up as a failed request, not
    // as this process dying mid-write.
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) {
            std::fprintf(stderr, "calvezur-bench-client: unexpected %s\n", argv[i]);
            return 2;
        }
        options.values[name.substr(2)] = argv[i + 1];
    }
    const std::string_view command = argv[1];
    if (command == "jobs") return runJobs(options);
    if (command == "floor") return runFloor(options);
    if (command == "composite") return runComposite(options);
    if (command == "hold") return runHold(options);
    if (command == "banner") return runBanner(options);
    std::fprintf(stderr, "calvezur-bench-client: unknown command %s\n", argv[1]);
    return 2;
}
