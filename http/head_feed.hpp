// Feeding a request head to Beast's parser so that every answer is the same
// however its bytes are split.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/types.hpp"

namespace calvezur::http::detail {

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

}  // namespace calvezur::http::detail
