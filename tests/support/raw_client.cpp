/*
 * Speaks to a server over one blocking loopback socket, so a test decides each byte sent and sees
 * each byte returned. receiveMore is the single place that reads the socket; it appends to
 * pending_, from which readReply cuts one response and readToEnd takes whatever is left. Bytes
 * that follow a response stay in pending_ for the next call, which is what makes pipelined answers
 * readable one by one. A failed connection leaves fd_ at -1, so connected() is asked before
 * anything is sent.
 */
#include "tests/support/raw_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace calvezur::test {
namespace beasthttp = boost::beast::http;

bool Reply::has(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return true;
    }
    return false;
}

std::string Reply::get(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return {};
}

RawClient::RawClient(std::uint16_t port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Set before connect, because TCP agrees on its window scaling during the handshake; 0 keeps
    // the system's default.
    if (receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Back to -1, so connected() says false and the destructor does not close the descriptor a
        // second time.
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error; the SIGPIPE raised
        // otherwise would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::shutdownSend() {
    ::shutdown(fd_, SHUT_WR);
}

bool RawClient::receiveMore(std::chrono::steady_clock::time_point until, End* end) {
    for (;;) {
        // Worked out anew on each round, so an interrupted call does not restart the time-out. The
        // cast drops fractions: less than 1 ms left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *end = End::timedOut;
            return false;
        }
        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            *end = End::timedOut;
            return false;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *end = End::reset;
            return false;
        }
        if (n == 0) {
            *end = End::closed;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<Reply> RawClient::readReply(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    beasthttp::response_parser<beasthttp::string_body> parser;
    // Without eager the parser would stop after the header and leave the body for a later put.
    parser.eager(true);
    std::size_t used = 0;
    for (;;) {
        boost::system::error_code ec;
        if (used < pending_.size()) {
            used +=
                parser.put(boost::asio::buffer(pending_.data() + used, pending_.size() - used), ec);
            if (ec && ec != beasthttp::error::need_more) return std::nullopt;
            if (parser.is_done()) break;
            // The parser took a part without error but is not done, so the rest of pending_ is
            // offered before the socket is read again.
            if (!ec) continue;
        }
        End end{};
        if (!receiveMore(until, &end)) return std::nullopt;
    }
    // Erased only on success; after a nullopt the bytes stay, and the next call parses them from
    // the start.
    pending_.erase(0, used);
    Reply reply;
    const auto& message = parser.get();
    reply.status = message.result_int();
    for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = message.body();
    return reply;
}

End RawClient::readToEnd(std::string* received, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    End end{};
    while (receiveMore(until, &end)) {
    }
    // Includes bytes left over from an earlier readReply, so data after an answer cannot go
    // unnoticed.
    if (received) *received = pending_;
    pending_.clear();
    return end;
}

std::optional<Reply> exchange(std::uint16_t port, std::string_view request,
                              std::chrono::milliseconds timeout) {
    RawClient client(port);
    if (!client.connected() || !client.send(request)) return std::nullopt;
    return client.readReply(timeout);
}

}  // namespace calvezur::test
