#include "http/request_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace calvezur::http::detail {
namespace beasthttp = boost::beast::http;

namespace {

// Beast's fields keep a name's and a value's length, each plus two, in 16
// bits and throw for more; such a field is refused before it gets there.
constexpr std::size_t maxFieldText = std::numeric_limits<std::uint16_t>::max() - 2;

}  // namespace

RequestParser::RequestParser() {
    header_limit(maxHeadBytes);
    body_limit(boost::none);  // the handler sets its own limit when it reads
    eager(false);             // stop after the head; the body is read on demand
}

void RequestParser::bodyInto(char* data, std::size_t room) {
    data_ = data;
    room_ = room;
}

void RequestParser::on_header_impl(boost::system::error_code&) {
    headDone_ = true;
    fieldCount_ = 0;  // from here on, trailers
}

void RequestParser::on_request_impl(beasthttp::verb method, Text methodText, Text target,
                                    int version, boost::system::error_code&) {
    head_.target(target);
    if (method != beasthttp::verb::unknown) {
        head_.method(method);
    } else {
        head_.method_string(methodText);
    }
    head_.version(version);
    startLineDone_ = true;
}

void RequestParser::on_field_impl(beasthttp::field name, Text nameText, Text value,
                                  boost::system::error_code& ec) {
    // Trailers are held to the head's limit on lines too, but never become
    // fields: a client must not add to a head already judged.
    if (++fieldCount_ > maxHeaderLines) {
        ec = beasthttp::error::header_limit;
        return;
    }
    if (headDone_) {
        return;
    }
    if (nameText.size() > maxFieldText || value.size() > maxFieldText) {
        ec = beasthttp::error::header_limit;
        return;
    }
    head_.insert(name, nameText, value);
}

std::size_t RequestParser::on_body_impl(Text body, boost::system::error_code& ec) {
    const std::size_t n = std::min(body.size(), room_);
    if (data_ != nullptr && n > 0) {
        std::memcpy(data_, body.data(), n);
        data_ += n;
    }
    room_ -= n;
    if (n < body.size()) {
        ec = beasthttp::error::need_buffer;
    }
    return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, Text body,
                                              boost::system::error_code& ec) {
    const std::size_t n = on_body_impl(body, ec);
    chunkLeft_ = remain - n;
    return n;
}

}  // namespace calvezur::http::detail
