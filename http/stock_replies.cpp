#include "http/stock_replies.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace calvezur::http::detail {
namespace beasthttp = boost::beast::http;

namespace {

struct StockReply {
    beasthttp::status status;
    bool hasBody;
};

// One row per refusal, in a switch with no default, so a refusal added
// without its answer does not build (-Werror=switch).
StockReply stockReplyOf(Refusal refusal) {
    switch (refusal) {
    case Refusal::badRequest: return {beasthttp::status::bad_request, true};
    case Refusal::headerTooLarge: return {beasthttp::status::request_header_fields_too_large, true};
    case Refusal::versionNotSupported: return {beasthttp::status::http_version_not_supported, true};
    case Refusal::codingNotImplemented: return {beasthttp::status::not_implemented, true};
    case Refusal::expectationFailed: return {beasthttp::status::expectation_failed, false};
    }
    return {beasthttp::status::bad_request, true};  // a value outside the enum
}

}  // namespace

beasthttp::response<beasthttp::string_body> stockReply(Refusal refusal) {
    const StockReply reply = stockReplyOf(refusal);
    beasthttp::response<beasthttp::string_body> response{reply.status, 11};
    response.set(beasthttp::field::date, httpDate());
    if (reply.hasBody) {
        response.set(beasthttp::field::content_type, "text/plain; charset=utf-8");
        response.body() = std::to_string(static_cast<unsigned>(reply.status)) + " " +
                          std::string(beasthttp::obsolete_reason(reply.status));
    }
    response.content_length(response.body().size());
    markClosing(response);
    return response;
}

std::string httpDate() {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    const weekday dayOfWeek{day};
    std::array<char, 40> text{};
    const int n = std::snprintf(
        text.data(), text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
        weekdays[dayOfWeek.c_encoding()], static_cast<unsigned>(date.day()),
        months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    return std::string(text.data(), static_cast<std::size_t>(n));
}

}  // namespace calvezur::http::detail
