// Judging a request head: what Beast reports or leaves unchecked, turned
// into the layer's own refusals, and the host and path the handler is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/http.hpp"
#include "http/stock_replies.hpp"

namespace calvezur::http::detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A head may hold a generous 1 MiB of headers plus room for the request line.
constexpr std::uint32_t maxHeadBytes = (1u << 20) + 4096;
// More header lines than any browser sends; bounds the work per request.
constexpr std::size_t maxHeaderLines = 500;

// An error of Beast's parser that calls for an answer (not a close or a reset).
bool isParseError(const error_code& ec);

std::string_view trimmed(std::string_view text);

// The refusal for a head Beast could not parse; `received` is what had arrived.
Refusal refusalForParseError(const error_code& ec, const Parser& parser, std::string_view received);

// Checks of a parsed head that Beast leaves to the server.
std::optional<Refusal> refusalForHead(const Parser::value_type& head);

// Host and decoded path from the request target; nullopt when it does not parse.
struct Target {
    std::string host;
    std::string path;
};
std::optional<Target> parseTarget(std::string_view target, std::string_view hostHeader);

}  // namespace calvezur::http::detail
