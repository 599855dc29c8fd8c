// Feeding a body to Beast's parser so that its chunk framing is judged the
// same however its bytes are split.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/request_parser.hpp"
#include "http/types.hpp"

namespace calvezur::http::detail {

// A chunk-size line with its extensions, or the last chunk with its trailers,
// may take this much, with the line end of the chunk before (Go allows 4096
// bytes for a chunk line); a client that sends more is refused rather than
// held in memory.
constexpr std::size_t maxChunkFraming = 4096;
// The shortest end of a chunked body, "0\r\n\r\n". Beast asserts when it is
// handed less than this once it has seen the last chunk's line.
constexpr std::size_t minChunkFraming = 5;

// Decides how much of a body's unparsed bytes to hand the parser. It never
// lets the parser see more of one chunk line, or of the last chunk with its
// trailers, than one byte past their bound, so they are refused alike in one
// read or many; the bound counts from where that line starts, not from where
// one hand-over starts, so a read holding many small chunks is parsed whole.
//
// The loop reads from the socket only when every byte it holds has been
// offered to the parser: parsable() answers 0 only when all the unparsed
// bytes were in the last hand-over and the parser asked for more. The one
// exception is Beast's own floor after the body's first line has turned out
// to be its last chunk ("0\r\n"): the fourth byte waits for a fifth, and no
// verdict can come from four bytes there.
class BodyFeed {
public:
    // How many of the `pending` unparsed bytes to hand the parser now; 0 when
    // more must be read first.
    std::size_t parsable(std::size_t pending, const RequestParser& parser) const;
    // After the parser took `used` bytes of `handed` and said `ec`: how the
    // read of the body ends (no error: its room is full), or nothing when it
    // goes on.
    std::optional<error_code> parsed(std::string_view handed, std::size_t used,
                                     const error_code& ec, const RequestParser& parser);

private:
    std::size_t wanted_ = 1;  // unparsed bytes worth handing the parser
};

}  // namespace calvezur::http::detail
