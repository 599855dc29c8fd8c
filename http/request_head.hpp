// Judging a parsed request head: what Beast reports or leaves unchecked
// turned into the layer's own refusals, and the host and path the handler
// is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "http/stock_replies.hpp"
#include "http/types.hpp"

namespace calvezur::http::detail {

using Parser = RequestParser;

// A request line whose version is HTTP/1.2 to HTTP/1.9 is served as HTTP/1.1,
// the highest minor version this server speaks (RFC 9110, section 2.5):
// `line` is rewritten in place, as Beast only takes 1.0 and 1.1.
void lowerMinorVersion(char* line, std::size_t size);

// An error of Beast's parser that calls for an answer (not a close or a reset).
bool isParseError(const error_code& ec);

std::string_view trimmed(std::string_view text);

// The refusal for a head Beast could not parse; `received` is what had arrived.
Refusal refusalForParseError(const error_code& ec, const Parser& parser, std::string_view received);

// Checks of a parsed head that Beast leaves to the server.
std::optional<Refusal> refusalForHead(const Parser::Head& head);

// Whether the connection stays open after this request: every Connection
// line and every token on it counts, and "close" wins over "keep-alive".
bool keepsAlive(const Parser::Head& head);

// Host and decoded path from the request target; nullopt when it does not parse.
struct Target {
    std::string host;
    std::string path;
};
std::optional<Target> parseTarget(std::string_view target, std::string_view hostHeader);

}  // namespace calvezur::http::detail
