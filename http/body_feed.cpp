#include "http/body_feed.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace calvezur::http::detail {
namespace beasthttp = boost::beast::http;

std::size_t BodyFeed::parsable(std::size_t pending, const RequestParser& parser) const {
    if (pending < wanted_) {
        return 0;
    }
    if (!parser.chunked()) {
        return pending;
    }
    // The chunk size is the client's: up to 2^64 - 1, so the sum saturates.
    constexpr std::uint64_t framing = maxChunkFraming + 1;
    const std::uint64_t dataLeft = parser.chunkDataLeft();
    const std::uint64_t bound = dataLeft > std::numeric_limits<std::uint64_t>::max() - framing
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : dataLeft + framing;
    return static_cast<std::size_t>(std::min<std::uint64_t>(pending, bound));
}

std::optional<error_code> BodyFeed::parsed(std::string_view handed, std::size_t used,
                                           const error_code& ec, const RequestParser& parser) {
    if (ec == beasthttp::error::need_buffer) {
        return error_code{};  // the room is full
    }
    if (ec == beasthttp::error::need_more) {
        // What the parser could not use yet starts a chunk line (or the last
        // chunk): it is handed again, with at least one byte more.
        const std::string_view unused = handed.substr(used);
        if (unused.size() > maxChunkFraming) {
            return beasthttp::error::bad_chunk;
        }
        wanted_ = unused.size() + 1;
        // Every later chunk line starts with the line end of the data before
        // it, so only the body's first line can be a whole last-chunk line
        // shorter than Beast's floor.
        if (!parser.chunkSeen() && unused.find("\r\n") != std::string_view::npos) {
            wanted_ = std::max(wanted_, minChunkFraming);
        }
        return std::nullopt;
    }
    if (ec) {
        return ec;
    }
    if (parser.bodyRoom() == 0 && !parser.is_done()) {
        return error_code{};  // filled to the last byte, with more of the body to come
    }
    wanted_ = 1;
    return std::nullopt;
}

}  // namespace calvezur::http::detail
