// What the HTTP layer hands its handler and takes back from it: one request
// and its answer. This layer knows nothing of what the requests mean.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "http/types.hpp"

namespace calvezur::http {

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

}  // namespace calvezur::http
