// The answers the HTTP layer gives by itself, and the headers it adds to all.
#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace calvezur::http::detail {

// The layer's own refusals: each closes the connection after its answer.
enum class Refusal {
    badRequest,            // unreadable request line, target or header; bad Host
    headerTooLarge,        // head over the size limit or too many header lines
    versionNotSupported,   // a protocol version other than 1.x
    codingNotImplemented,  // a transfer coding other than a single chunked
    expectationFailed,     // an Expect other than 100-continue
};

// The refusal's answer: a short text/plain body (none for 417), Connection: close.
boost::beast::http::response<boost::beast::http::string_body> stockReply(Refusal refusal);

// The current time as an HTTP date (IMF-fixdate, always GMT).
std::string httpDate();

// Marks a response as the last on its connection, for HTTP/1.0 and 1.1 alike.
template <class Body>
void markClosing(boost::beast::http::response<Body>& response) {
    response.set(boost::beast::http::field::connection, "close");
}

}  // namespace calvezur::http::detail
