// Judging a request head: feeding it to Beast so that every answer is the
// same however its bytes are split, what Beast reports or leaves unchecked
// turned into the layer's own refusals, and the host and path the handler
// is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/stock_replies.hpp"

namespace calvezur::http::detail {

using Parser = RequestParser;

// Decides how much of a head's unparsed bytes to give Beast's parser.
//
// Beast parses whatever it is given up to the last whole line, and reports a
// bad line at once. But once it has been left holding three or more bytes it
// cannot use yet, it waits for the end of the head before it looks again, so
// a bad line that arrived in a later read would go unanswered until the
// deadline. It is therefore given whole lines only, each with the first byte
// of the next (which tells whether the line is folded on), and never more
// than two bytes it cannot use.
//
// The loop reads from the socket only when every byte it holds has been
// offered to the parser, or belongs to a line Beast cannot take before the
// byte after it comes; such lines are judged by flaw() before that read, as
// far as no byte still to come can change the verdict. A whole request line
// Beast cannot take is refused whatever follows; the whole lines of a field
// not yet ended are judged for their form (name, colon, bytes, sizes), and
// what their value means is left to Beast once the field is whole.
class HeadFeed {
public:
    // `pending` is what the parser has not consumed yet; it grows at the end
    // between calls and shrinks at the front by what consumed() is told.
    std::size_t parsable(std::string_view pending, bool startLineDone);
    void consumed(std::size_t n);
    // A flaw in the whole lines of `pending` that the parser was not given,
    // which no later byte can repair; none so far when it returns no error.
    error_code flaw(std::string_view pending);

private:
    std::size_t scanned_ = 0;         // bytes of `pending` searched for line ends
    std::size_t requestLineEnd_ = 0;  // end of the request line once it is whole
    std::size_t lineStart_ = 0;       // the last line start seen not to be a fold
    std::size_t linesEnd_ = 0;        // end of the last whole line seen
    std::size_t judgedEnd_ = 0;       // end of the lines from lineStart_ that flaw() has judged
    std::size_t judgedValue_ = 0;     // the length of the value those lines make
};

// What Beast makes of the whole lines of a field whose end is yet to come, as
// far as no later line can change it: their form, and the length of the
// value they make. Lines that continue a field (`valueSoFar`, the length of
// the value made by the lines before them) are judged as folded onto a value
// that long.
struct FieldForm {
    error_code error;
    std::size_t valueSize = 0;
};
FieldForm fieldForm(std::string_view lines, std::optional<std::size_t> valueSoFar);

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
