// The bridge under attack and under load: slow clients, descriptor
// exhaustion, many idle connections, duplicate races and a misbehaving
// printer. Every loop is bounded; all traffic stays on loopback in the test's
// own network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/blackbox/bridge_fixture.hpp"
#include "tests/support/fake_printer.hpp"

namespace calvezur::blackbox {
namespace {

using Clock = std::chrono::steady_clock;
using test::FakePrinter;
using test::PrinterMode;

// The bridge's own limits, at their full length: this suite runs the shipped
// time-outs, so its bounds are the real ones plus a generous margin. The
// margin is wide because a deadline counts from the accept, and a loaded
// machine (or Wine, which starts threads slowly) may accept the last of a
// thousand connections seconds after the first; a passing run never waits it out.
constexpr auto readTimeout = 8s;
constexpr auto margin = 30s;

void raiseOpenFilesLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

int connectNonBlocking() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bridgePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads what is there; true once the bridge has closed (or reset) the connection.
bool drainAndSeeClose(int fd, std::string* received) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            received->append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

long statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

bool isNativeBridge() {
    return bridgeCommand().size() == 1;
}

class Load : public RunningBridge {
protected:
    void SetUp() override {
        raiseOpenFilesLimit();
        RunningBridge::SetUp();
    }
    std::string probe() const { return httpRequest("POST", "/estado", gateHeaders()); }
    std::string printJob(const std::string& id, const std::string& body) const {
        auto headers = gateHeaders();
        headers.push_back({"X-Job", id});
        return httpRequest("POST", "/imprimir", headers, body);
    }
};

std::string jobBody(std::size_t size, char fill, const std::string& tag = {}) {
    return std::string("\x1b\x40\x1b\x42", 4) + tag + std::string(size - 7 - tag.size(), fill) +
           std::string("\x1d\x56\x00", 3);
}

// 500 clients trickle a head and 500 a body, a byte at a time. Each is cut off
// at its read deadline (the body ones with 400 first), and a normal request in
// the middle of it all is answered at once.
TEST_F(Load, SlowClientsAreCutOffAndOthersStillServed) {
    struct Slow {
        int fd;
        std::string toSend;
        std::string received;
        bool closed = false;
        Clock::time_point closedAt;
    };
    const std::string bodyHead = "POST /imprimir HTTP/1.1\r\nHost: 127.0.0.1:17853\r\nOrigin: " +
                                 std::string(allowedOrigin) + "\r\nX-Calvezur: " + code_ +
                                 "\r\nX-Job: lento\r\nContent-Length: 65536\r\n\r\n";
    std::vector<Slow> clients;
    const auto started = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectNonBlocking();
        ASSERT_GE(fd, 0) << "connection " << i;
        if (i % 2 == 0) {
            clients.push_back({fd, probe(), {}, false, {}});  // a head, one byte at a time
        } else {
            ::send(fd, bodyHead.data(), bodyHead.size(), MSG_NOSIGNAL);
            clients.push_back(
                {fd, jobBody(65536, 'z'), {}, false, {}});  // then the body, as slowly
        }
    }

    std::chrono::milliseconds normalAnswer{-1};
    bool normalAsked = false;
    std::size_t open = clients.size();
    while (open > 0 && Clock::now() - started < readTimeout + margin) {
        for (auto& c : clients) {
            if (c.closed) continue;
            if (!c.toSend.empty()) {
                if (::send(c.fd, c.toSend.data(), 1, MSG_NOSIGNAL) == 1) c.toSend.erase(0, 1);
            }
            if (drainAndSeeClose(c.fd, &c.received)) {
                c.closed = true;
                c.closedAt = Clock::now();
                --open;
            }
        }
        if (!normalAsked && Clock::now() - started > 3s) {
            normalAsked = true;
            const auto asked = Clock::now();
            const auto reply = send(probe());
            ASSERT_TRUE(reply) << "no answer during the attack";
            EXPECT_EQ(reply->status, 204u);
            normalAnswer =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        }
        std::this_thread::sleep_for(100ms);
    }

    std::size_t answered400 = 0, silent = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Slow& c = clients[i];
        EXPECT_TRUE(c.closed) << "client " << i << " still open after the read deadline";
        if (c.closed) {
            EXPECT_GE(c.closedAt - started, readTimeout - 1s) << "client " << i << " cut off early";
        }
        if (i % 2 == 0) {
            silent += c.received.empty() ? 1 : 0;
        } else {
            answered400 += c.received.starts_with("HTTP/1.1 400 ") &&
                                   c.received.find("Connection: close\r\n") != std::string::npos
                               ? 1
                               : 0;
        }
        ::close(c.fd);
    }
    EXPECT_EQ(silent, 500u) << "a head that never completed gets no answer";
    EXPECT_EQ(answered400, 500u) << "a body that never completed gets 400 and a close";
    std::cout << "normal request answered in " << normalAnswer.count()
              << " ms during the slow-client attack\n";
}

// 1000 idle kept-alive connections: a new request is still answered. The
// bridge's memory and threads are reported, and the threads go when the
// connections do.
TEST_F(Load, ManyIdleConnectionsAndANewRequest) {
    // Memory and threads come from the bridge's own /proc entry, which a
    // bridge under Wine does not have: there, only the serving is checked.
    const bool measured = isNativeBridge();
    const pid_t pid = bridge_->pid();
    const long idleKb = statusField(pid, "VmRSS");
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < 1000; ++i) {
        auto client = std::make_unique<test::RawClient>(bridgePort);
        ASSERT_TRUE(client->connected()) << i;
        ASSERT_TRUE(client->send(probe()));
        const auto reply = client->readReply(5s);
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->status, 204u);
        clients.push_back(std::move(client));
    }
    const long heldKb = statusField(pid, "VmRSS");
    const long heldThreads = statusField(pid, "Threads");
    const auto reply = send(probe());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204u);
    clients.clear();
    if (!measured) return;

    long threadsAfter = -1;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        threadsAfter = statusField(pid, "Threads");
        if (threadsAfter == 1) break;
    }
    EXPECT_EQ(threadsAfter, 1) << "connection threads outlived their connections";
    std::cout << "resident memory idle " << idleKb << " KiB, with 1000 idle connections " << heldKb
              << " KiB (" << (heldKb - idleKb) * 1024 / 1000 << " bytes each), threads "
              << heldThreads << " then " << threadsAfter << "\n";
}

// Endless chunk framing: a chunk line, or trailers, that never end. Each is
// sent up to 256 MiB on a connection of its own, with the pairing code (the
// body is read) and without (the body is drained). The bridge must answer or
// close soon after the bound on such framing is passed, and never hold more
// than a few MiB whatever it is sent.
TEST_F(Load, EndlessChunkFramingIsCutOffAtItsBound) {
    constexpr std::size_t floodBytes = 256u << 20;
    constexpr std::size_t framingBound = 4096;
    const auto head = [&](bool paired, const std::string& id) {
        std::string text = "POST /imprimir HTTP/1.1\r\nHost: 127.0.0.1:17853\r\n";
        if (paired) {
            text += "Origin: " + std::string(allowedOrigin) + "\r\nX-Calvezur: " + code_ +
                    "\r\nX-Job: " + id + "\r\n";
        }
        return text + "Transfer-Encoding: chunked\r\n\r\n";
    };
    struct Flood {
        const char* label;
        bool paired;
        std::string start;
        std::string unit;  // repeated without end
    };
    const std::vector<Flood> floods = {
        {"chunk extension, paired", true, "5;a=", "x"},
        {"quoted chunk extension, not paired", false, "5;a=\"", "x"},
        {"trailers, paired", true, "0\r\n", "a:b\r\n"},
        {"trailers, not paired", false, "0\r\n", "a:b\r\n"},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.label);
        const int fd = connectNonBlocking();
        ASSERT_GE(fd, 0);
        std::string piece;
        while (piece.size() < 64 * 1024) piece += flood.unit;
        std::string pending =
            head(flood.paired, "flood-" + std::to_string(&flood - floods.data())) + flood.start;
        const std::size_t boundAt = pending.size() + framingBound;
        std::size_t sent = 0;
        std::string received;
        bool ended = false;
        Clock::time_point boundPassed{};
        Clock::time_point endSeen{};
        const auto started = Clock::now();
        while (!ended && Clock::now() - started < readTimeout + margin) {
            if (pending.empty() && sent < floodBytes) pending = piece;
            pollfd poller{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
            ::poll(&poller, 1, 100);
            if (poller.revents & (POLLIN | POLLERR | POLLHUP)) {
                const std::size_t before = received.size();
                ended = drainAndSeeClose(fd, &received) || received.size() > before;
            }
            if (!ended && (poller.revents & POLLOUT)) {
                const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ended = true;  // reset: the bridge closed while this was sending
                } else if (n > 0) {
                    pending.erase(0, static_cast<std::size_t>(n));
                    sent += static_cast<std::size_t>(n);
                    if (sent > boundAt && boundPassed == Clock::time_point{})
                        boundPassed = Clock::now();
                }
            }
            if (ended) endSeen = Clock::now();
        }
        ::close(fd);
        ASSERT_TRUE(ended) << "neither answered nor closed";
        ASSERT_NE(boundPassed, Clock::time_point{}) << "ended before the bound was passed";
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(endSeen - boundPassed);
        // Under Wine everything is slower; either way, well before the read deadline.
        EXPECT_LT(after, isNativeBridge() ? 1s : 4s);
        if (!received.empty()) {
            EXPECT_TRUE(received.starts_with(flood.paired ? "HTTP/1.1 400 " : "HTTP/1.1 403 "))
                << received;
            EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
        }
        std::cout << flood.label << ": " << sent / 1024 << " KiB sent, "
                  << (received.empty() ? "closed" : "answered") << " " << after.count()
                  << " ms after the bound\n";
    }
    // Peak resident memory over the bridge's whole run, from its own /proc
    // entry: not there for a bridge under Wine, and meaningless under
    // AddressSanitizer, whose shadow memory dwarfs it.
#ifndef __SANITIZE_ADDRESS__
    if (isNativeBridge()) {
        const long peakKb = statusField(bridge_->pid(), "VmHWM");
        std::cout << "peak resident memory " << peakKb << " KiB\n";
        EXPECT_LT(peakKb, 16 * 1024);
    }
#endif
}

// Two hundred requests with one job id at once, twenty times over: one 204
// each time, and the printer gets each id's job exactly once.
TEST_F(Load, DuplicateRacesDeliverEachIdOnce) {
    FakePrinter printer(PrinterMode::readsAll, 19100);
    constexpr int rounds = 20;
    constexpr int racers = 200;
    for (int round = 0; round < rounds; ++round) {
        const std::string id = "carrera-" + std::to_string(round);
        const std::string body = jobBody(300, static_cast<char>('a' + round));
        std::vector<std::unique_ptr<test::RawClient>> clients;
        for (int i = 0; i < racers; ++i) {
            clients.push_back(std::make_unique<test::RawClient>(bridgePort));
            ASSERT_TRUE(clients.back()->connected());
        }
        const std::string request = printJob(id, body);
        for (auto& client : clients) ASSERT_TRUE(client->send(request));
        std::map<unsigned, int> statuses;
        for (auto& client : clients) {
            const auto reply = client->readReply(20s);
            ++statuses[reply ? reply->status : 0];
        }
        EXPECT_EQ(statuses[204], 1) << "round " << round;
        EXPECT_EQ(statuses[409], racers - 1) << "round " << round;
    }
    ASSERT_TRUE(printer.waitForClosed(rounds, 5s));
    const auto connections = printer.connections();
    EXPECT_EQ(connections.size(), static_cast<std::size_t>(rounds));
    std::set<std::string> bodies;
    for (const auto& c : connections) bodies.insert(c.bytes);
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(rounds)) << "a job was delivered twice";
}

// Jobs from several clients while the printer goes off, stalls, resets and
// comes back: each answer is what the printer's state allows, and no job is
// ever delivered twice.
TEST_F(Load, PrinterFaultsDuringLoadNeverDoubleAJob) {
    struct Phase {
        const char* name;
        std::optional<PrinterMode> mode;  // nullopt: nothing listening
        std::set<unsigned> allowed;
    };
    const Phase phases[] = {
        {"printing", PrinterMode::readsAll, {204}},
        {"switched off", std::nullopt, {503}},
        {"stalling", PrinterMode::neverReads, {502, 204}},
        {"resetting", PrinterMode::resetsDuringWrite, {502, 204}},
        {"back", PrinterMode::readsAll, {204}},
    };
    constexpr int clientsPerPhase = 4;
    std::map<std::string, std::string> sentBodies;  // id -> body, for the 204s
    std::vector<std::string> refusedIds;            // 503: to be sent again
    int next = 0;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        std::unique_ptr<FakePrinter> printer;
        if (phase.mode) printer = std::make_unique<FakePrinter>(*phase.mode, 19100);
        std::vector<std::thread> senders;
        std::mutex resultsLock;  // guards sentBodies and refusedIds
        for (int c = 0; c < clientsPerPhase; ++c) {
            const std::string id = "fallo-" + std::to_string(next++);
            const std::string body =
                jobBody(phase.mode == PrinterMode::readsAll ? 500 : 65536, 'k', id);
            senders.emplace_back([&, id, body] {
                const auto reply = send(printJob(id, body), 30s);
                const unsigned status = reply ? reply->status : 0;
                EXPECT_TRUE(phase.allowed.contains(status)) << id << " got " << status;
                std::lock_guard guard(resultsLock);
                if (status == 204) sentBodies[id] = body;
                if (status == 503) refusedIds.push_back(id);
            });
        }
        for (auto& sender : senders) sender.join();
        if (printer && phase.mode == PrinterMode::readsAll) {
            ASSERT_TRUE(printer->waitForClosed(clientsPerPhase, 5s));
            for (const auto& connection : printer->connections()) {
                EXPECT_EQ(std::count_if(
                              sentBodies.begin(), sentBodies.end(),
                              [&](const auto& sent) { return sent.second == connection.bytes; }),
                          1);
            }
        }
        if (phase.name == std::string("back")) {
            // What found the printer off is sent again, and prints now.
            for (const std::string& id : refusedIds) {
                const auto reply = send(printJob(id, jobBody(65536, 'k', id)));
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->status, 204u) << id;
            }
            ASSERT_TRUE(printer->waitForClosed(clientsPerPhase + refusedIds.size(), 5s));
            EXPECT_EQ(printer->connections().size(), clientsPerPhase + refusedIds.size());
        }
    }
    EXPECT_EQ(refusedIds.size(), static_cast<std::size_t>(clientsPerPhase));
    // Every id that was answered, whatever its outcome, is refused from now on.
    for (int i = 0; i < next; ++i) {
        const auto reply = send(printJob("fallo-" + std::to_string(i), jobBody(7, 'x')));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 409u) << i;
    }
}

}  // namespace

// Descriptor exhaustion needs a bridge started with a low open-files limit,
// so it has no running bridge of its own.
TEST(LoadLimits, RunningOutOfDescriptorsIsSurvived) {
    if (!isNativeBridge()) GTEST_SKIP() << "the limit is set with prlimit on the Linux executable";
    raiseOpenFilesLimit();
    std::vector<std::string> argv = {"prlimit", "--nofile=64:64", "--"};
    for (const auto& word : bridgeCommand()) argv.push_back(word);
    BridgeProcess bridge(argv);
    std::vector<std::string> banner;
    for (int i = 0; i < 3; ++i) {
        auto line = bridge.readLine(startTimeout());
        ASSERT_TRUE(line);
        banner.push_back(*line);
    }
    const std::string code = pairingCodeOf(banner[1]);
    const std::string probe = httpRequest(
        "POST", "/estado", {{"Origin", std::string(allowedOrigin)}, {"X-Calvezur", code}});

    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        const int fd = connectNonBlocking();
        if (fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    for (int fd : held) ::close(fd);

    // Once descriptors are free again, requests are answered as before.
    std::optional<test::Reply> reply;
    for (auto until = Clock::now() + 10s; !reply && Clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
        reply = test::exchange(bridgePort, probe, 2s);
    }
    ASSERT_TRUE(reply) << "the bridge stopped serving";
    EXPECT_EQ(reply->status, 204u);

    bridge.kill();
    EXPECT_EQ(bridge.readRestOfOutput(), "") << "nothing but the banner on standard output";
    const std::string errors = bridge.readRestOfErrors();
    EXPECT_NE(errors.find("http: Accept error: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("; retrying in 5ms\n"), std::string::npos) << errors;
    std::cout << "accept-retry lines: " << std::count(errors.begin(), errors.end(), '\n') << "\n";
}

}  // namespace calvezur::blackbox
