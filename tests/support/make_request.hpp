// Requests as the HTTP layer hands them to a handler, built without a socket.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "http/message.hpp"

namespace calvezur::test {

struct RequestParts {
    std::string method;
    std::string host;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
    http::BodyRead body;                                       // what each read of the body answers
};

// A request with headers of its own; it records the limit of each read of its body.
struct MadeRequest {
    explicit MadeRequest(RequestParts parts);
    MadeRequest(const MadeRequest&) = delete;
    MadeRequest& operator=(const MadeRequest&) = delete;

    boost::beast::http::fields fields;
    http::Request request;
    std::vector<std::size_t> bodyLimits;
};

// Built in place: the request points at the headers beside it.
inline MadeRequest makeRequest(RequestParts parts) {
    return MadeRequest(std::move(parts));
}

}  // namespace calvezur::test
