// Beast's request parser, holding only what the layer needs: the head as
// fields, and the body copied into room the caller hands it, or dropped.
// Trailers are parsed, so the framing stays Beast's, but never become fields
// of the request.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>

namespace calvezur::http::detail {

// A head may hold a generous 1 MiB of headers plus room for the request line.
constexpr std::uint32_t maxHeadBytes = (1u << 20) + 4096;
// More header lines than any browser sends; bounds the work per request.
constexpr std::size_t maxHeaderLines = 500;

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    using Head = boost::beast::http::request_header<>;

    RequestParser();

    Head& get() { return head_; }
    const Head& get() const { return head_; }

    bool startLineDone() const { return startLineDone_; }

    // The next body bytes go to `data`, at most `room` of them; with a null
    // `data` they are counted and dropped. Once the room is full, put()
    // stops with need_buffer.
    void bodyInto(char* data, std::size_t room);
    // Room left of the last bodyInto().
    std::size_t bodyRoom() const { return room_; }
    // Bytes of the current chunk's data still to come; 0 where the next bytes
    // are framing (a chunk line, or the last chunk and its trailers).
    std::uint64_t chunkDataLeft() const { return chunkLeft_; }
    // Whether a chunk line has been parsed: every later one starts with the
    // line end of the chunk data before it.
    bool chunkSeen() const { return chunkSeen_; }

private:
    using Text = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, Text methodText, Text target, int version,
                         boost::system::error_code& ec) override;
    void on_response_impl(int, Text, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, Text nameText, Text value,
                       boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::system::error_code&) override {}
    std::size_t on_body_impl(Text body, boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, Text, boost::system::error_code&) override {
        chunkLeft_ = size;
        chunkSeen_ = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t remain, Text body,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}

    Head head_;
    bool startLineDone_ = false;
    bool headDone_ = false;
    std::size_t fieldCount_ = 0;  // of the head, then of the trailers
    char* data_ = nullptr;
    std::size_t room_ = 0;
    std::uint64_t chunkLeft_ = 0;
    bool chunkSeen_ = false;
};

}  // namespace calvezur::http::detail
