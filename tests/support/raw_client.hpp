// A blocking loopback client that sends exactly the bytes a test means and
// reads back what the server does, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvezur::test {

using namespace std::chrono_literals;

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string head;  // the status line and header lines as received

    bool has(std::string_view name) const;
    std::string get(std::string_view name) const;  // first value, "" when missing
};

// How a connection ended when read to its end.
enum class End { closed, reset, timedOut };

class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receiveBuffer = 0);
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient();

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends everything, or fails when the peer has closed or reset.
    bool send(std::string_view bytes);
    // Reads the next response, interim 100 Continue included; nullopt when
    // the connection ended or nothing whole arrived in time.
    std::optional<Reply> readReply(std::chrono::milliseconds timeout = 3s);
    // Reads and keeps everything until the peer closes, resets or `timeout`.
    End readToEnd(std::string* received = nullptr, std::chrono::milliseconds timeout = 3s);
    void shutdownSend();

private:
    bool receiveMore(std::chrono::steady_clock::time_point until, End* end);

    int fd_ = -1;
    std::string pending_;
};

// Sends one request on a new connection and returns its answer.
std::optional<Reply> exchange(std::uint16_t port, std::string_view request,
                              std::chrono::milliseconds timeout = 3s);

}  // namespace calvezur::test
