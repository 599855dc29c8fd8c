#include "http/body_feed.hpp"

#include <algorithm>
#include <cstdint>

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
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(pending, parser.chunkDataLeft() + maxChunkFraming + 1));
}

std::optional<error_code> BodyFeed::parsed(std::size_t pending, std::size_t handed,
                                           std::size_t used, const error_code& ec) {
    if (ec == beasthttp::error::need_buffer) {
        return error_code{};  // the room is full
    }
    if (ec == beasthttp::error::need_more) {
        if (handed - used > maxChunkFraming) {
            return beasthttp::error::bad_chunk;
        }
        wanted_ = std::max(pending - used + 1, minChunkFraming);
        return std::nullopt;
    }
    if (ec) {
        return ec;
    }
    wanted_ = 1;
    return std::nullopt;
}

}  // namespace calvezur::http::detail
