// Request heads and targets on their own: Beast's parse of arbitrary bytes,
// then the layer's own checks of what Beast accepted or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/request_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace calvezur::http::detail;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The bytes as a target of their own.
    parseTarget(input, "127.0.0.1:17853");

    // The bytes as a head.
    Parser parser;
    calvezur::http::error_code ec;
    parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec && isParseError(ec)) {
        refusalForParseError(ec, parser, input);
    } else if (parser.is_header_done()) {
        const auto& head = parser.get();
        if (!refusalForHead(head)) {
            const auto host = head.find(boost::beast::http::field::host);
            parseTarget(head.target(),
                        host == head.end() ? std::string_view() : trimmed(host->value()));
        }
    }
    return 0;
}
