// The decisions about one request that need no I/O: what its head leads to,
// where its body stands, what becomes of a body the handler left unread, and
// how the handler's answer is framed. The connection does the reading and
// writing they call for, in the order they say.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/message.hpp"
#include "http/request_head.hpp"
#include "http/types.hpp"

namespace calvezur::http::detail {

// A body the handler left unread is drained up to this much so the connection
// can be kept; beyond it, closing is cheaper than reading. The room a drain is
// given holds one byte more, so a body just over the bound is told from one at it.
constexpr std::size_t maxDiscardBytes = 256 * 1024;
constexpr std::size_t drainRoom = maxDiscardBytes + 1;

// Where a request's body stands. A body is read at most once.
enum class BodyState {
    awaitingContinue,  // the client waits for 100 Continue before it sends the body
    unread,            // nobody has read the body (if there is one) yet
    read,              // the handler has the whole body
    failed,            // a read was refused or failed: the connection closes after the answer
};

// One request, from its parsed head to its answer.
struct Exchange {
    Parser parser;
    Request request;          // what the handler sees; its readBody is the connection's
    bool keepAlive = false;   // as the head asked; trailers have no say
    bool serverWide = false;  // OPTIONS *: answered here, never by the handler
    BodyState body = BodyState::unread;
    // A write on this connection failed (the 100 Continue): whatever it sends
    // after that would land mid-message, so the answer is not sent.
    bool writeFailed = false;
    Clock::time_point readDeadline;
    Clock::time_point writeDeadline;
};

// The refusal for a head that did not parse; none when the client closed,
// reset or ran out of time first, with nobody to answer.
std::optional<Refusal> refusalForUnreadHead(const error_code& ec, const Parser& parser,
                                            std::string_view received);

// Judges the head in `exchange.parser` and fills in the rest of the exchange;
// the refusal when the request is not to be served.
std::optional<Refusal> acceptHead(Exchange& exchange);

// The handler's answer, or the layer's own to a server-wide OPTIONS.
Response handle(Exchange& exchange, const Handler& handler);

// The answer to a body read that is refused before anything is read: the
// body was read already. None when it is to be read, after 100 Continue if
// the body is still awaitingContinue.
std::optional<BodyRead> refusedBodyRead(const Exchange& exchange);

// The room a body read gets: one byte past the limit, which tells a body at
// the limit from one over it, or a declared length that is less.
std::size_t bodyRoom(const Parser& parser, std::size_t limit);

// The handler's result once a read into `bytes` (sized by bodyRoom) has ended
// with `ec`, and the body's state after it.
BodyRead endBodyRead(Exchange& exchange, const error_code& ec, std::string bytes,
                     std::size_t limit);

// What becomes of what is left of the body once the handler has answered: it
// must not be read as the next request.
enum class UnreadBody {
    none,   // the body is over
    drain,  // read and dropped into drainRoom; the connection is kept if that ends it
    close,  // not waited for: the connection closes after the answer
};
UnreadBody unreadBody(const Exchange& exchange);

// The handler's answer as sent: its status and headers, with Date, an empty
// body's Content-Length (none for 204) and the Connection the layer decided.
boost::beast::http::response<boost::beast::http::empty_body> framedAnswer(const Response& response,
                                                                          unsigned version,
                                                                          bool keepAlive);

}  // namespace calvezur::http::detail
