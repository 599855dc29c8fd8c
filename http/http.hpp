// The HTTP/1.x server the bridge runs on, and the TCP helpers for the printer
// link. This layer knows nothing of what the requests mean: it parses them
// (Boost.Beast), enforces its time-outs and limits, answers what it cannot
// accept itself, and calls one handler per well-formed request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace calvezur::http {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using boost::asio::ip::tcp;

struct BodyRead {
    std::string bytes;
    // body_limit when the body holds more than the limit; the read time-out
    // or the client's failure otherwise.
    error_code error;
};

// One request as the handler sees it.
struct Request {
    std::string method;  // as sent: case matters
    // From an absolute-form target when there is one, else the Host header;
    // empty for an HTTP/1.0 request without Host.
    std::string host;
    std::string path;  // percent-decoded, without the query
    const boost::beast::http::fields* fields = nullptr;
    // Reads the whole body, failing as soon as it holds more than `limit`
    // bytes. Sends the interim 100 Continue first when the client asked for it.
    std::function<BodyRead(std::size_t limit)> readBody;

    // First value of the named header (name matched without regard to case),
    // without surrounding blanks and tabs; empty when missing.
    std::string_view header(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;

    // Sets a header, replacing any earlier value of the same name.
    void setHeader(std::string_view name, std::string_view value);
};

using Handler = std::function<void(Response&, Request&)>;

struct ServerSettings {
    Handler handler;
    // Reading one request, head and body together: from the accept for a
    // connection's first request, from the first bytes of each later one.
    // A kept-alive connection with no new request for this long is closed.
    Clock::duration readTimeout;
    // From the end of a request's head to the end of writing its response,
    // handler included. A response not written by then is lost.
    Clock::duration writeTimeout;
};

// "a.b.c.d:port" as an endpoint.
boost::system::result<tcp::endpoint> parseIpv4Endpoint(std::string_view address);

// Opens, binds and listens without any option that would let another socket
// share the address and port.
boost::system::result<tcp::acceptor> bindListener(boost::asio::io_context& context,
                                                  const tcp::endpoint& endpoint);

// Serves connections accepted on `listener`, each on its own thread, until
// accepting fails for good; returns that failure. Temporary accept failures
// are retried with a line on standard error.
error_code serve(tcp::acceptor& listener, const ServerSettings& settings);

// One outgoing TCP connection, used synchronously from one thread, whose
// connect and write really end at their deadlines.
class TcpLink {
public:
    error_code connect(const tcp::endpoint& endpoint, Clock::duration timeout);

    struct Written {
        std::size_t bytes = 0;
        error_code error;
    };
    // Writes all of `data` unless an error occurs or `deadline` passes.
    Written write(std::string_view data, Clock::time_point deadline);

    void close();

private:
    error_code waitUntilWritable(Clock::time_point deadline);

    boost::asio::io_context context_{1};
    boost::beast::tcp_stream stream_{context_};
};

// The concurrency hint for an event loop that only one thread runs at a time:
// as few locks as the platform allows.
int singleThreadedHint();

// Writes one console line as a single write, then flushes, so a pipe or a
// console window shows it at once and lines from threads never interleave.
void writeLine(std::FILE* out, std::string_view line);

// The local wall-clock time.
std::tm localTime(std::time_t when);

}  // namespace calvezur::http
