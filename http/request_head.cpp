#include "http/request_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace calvezur::http::detail {
namespace beast = boost::beast;
namespace beasthttp = boost::beast::http;

namespace {

// Beast reports every version it does not speak as bad_version, garbage and
// HTTP/2.0 alike, and also whatever follows the version on its line; a
// well-formed "HTTP/d.d" other than 1.0 or 1.1 is an unsupported version,
// anything else an unreadable request line.
Refusal refusalForBadVersion(std::string_view received) {
    const auto lineEnd = received.find_first_of("\r\n");
    const std::string_view line = received.substr(0, lineEnd);
    // The version is all that follows the second blank: a third blank, as in
    // a target with a blank in it, makes it unreadable rather than unsupported.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return Refusal::badRequest;
    }
    const std::string_view version = line.substr(second + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
        version[6] == '.' && digit(version[7]) && version != "HTTP/1.0" && version != "HTTP/1.1") {
        return Refusal::versionNotSupported;
    }
    return Refusal::badRequest;
}

// One decimal value that fits in 63 bits, as Go's server asks. Beast takes
// "14, 14" for 14 and lengths up to 2^64 - 1, which no body could have.
bool isContentLength(std::string_view value) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    return !value.empty() && error == std::errc() && end == value.data() + value.size() &&
           length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

void lowerMinorVersion(char* line, std::size_t size) {
    constexpr std::string_view prefix = " HTTP/1.";
    const std::size_t tail = prefix.size() + 3;  // the minor digit, CR, LF
    if (size < tail || std::string_view(line + size - tail, prefix.size()) != prefix ||
        line[size - 2] != '\r' || line[size - 1] != '\n') {
        return;
    }
    char& minor = line[size - 3];
    if (minor >= '2' && minor <= '9') {
        minor = '1';
    }
}

bool isParseError(const error_code& ec) {
    return ec.category() == beasthttp::make_error_code(beasthttp::error::bad_target).category() &&
           ec != beasthttp::error::end_of_stream && ec != beasthttp::error::partial_message;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

Refusal refusalForParseError(const error_code& ec, const Parser& parser,
                             std::string_view received) {
    if (ec == beasthttp::error::header_limit) {
        return Refusal::headerTooLarge;
    }
    if (ec == beasthttp::error::bad_version) {
        return refusalForBadVersion(received);
    }
    // Beast stops at a second Transfer-Encoding or at one that conflicts with
    // Content-Length. A conflict is a malformed request; a repeat is a coding
    // we do not implement.
    if (ec == beasthttp::error::bad_transfer_encoding &&
        parser.get().count(beasthttp::field::content_length) == 0) {
        return Refusal::codingNotImplemented;
    }
    return Refusal::badRequest;
}

std::optional<Refusal> refusalForHead(const Parser::Head& head) {
    const auto hosts = head.equal_range(beasthttp::field::host);
    const auto hostCount = std::distance(hosts.first, hosts.second);
    if (hostCount > 1 || (hostCount == 0 && head.version() >= 11)) {
        return Refusal::badRequest;
    }
    if (hostCount == 1) {
        // Host is a host and port only; an authority's user info has no place in it.
        const auto authority = boost::urls::parse_authority(trimmed(hosts.first->value()));
        if (!authority || authority->has_userinfo()) {
            return Refusal::badRequest;
        }
    }
    const auto codings = head.equal_range(beasthttp::field::transfer_encoding);
    const auto codingCount = std::distance(codings.first, codings.second);
    // HTTP/1.0 has no chunked coding (RFC 9112, section 6.1): read as 1.1
    // framing, the same bytes would split into other requests than a 1.0
    // reader sees.
    if (codingCount > 0 && head.version() < 11) {
        return Refusal::badRequest;
    }
    if (codingCount > 1 ||
        (codingCount == 1 && !beast::iequals(trimmed(codings.first->value()), "chunked"))) {
        return Refusal::codingNotImplemented;
    }
    const auto lengths = head.equal_range(beasthttp::field::content_length);
    if (!std::all_of(lengths.first, lengths.second,
                     [](const auto& line) { return isContentLength(trimmed(line.value())); })) {
        return Refusal::badRequest;
    }
    const auto expect = head.find(beasthttp::field::expect);
    if (expect != head.end() && !beast::iequals(trimmed(expect->value()), "100-continue")) {
        return Refusal::expectationFailed;
    }
    return std::nullopt;
}

bool keepsAlive(const Parser::Head& head) {
    bool close = false;
    bool keepAlive = false;
    const auto lines = head.equal_range(beasthttp::field::connection);
    for (auto line = lines.first; line != lines.second; ++line) {
        for (const auto token : beasthttp::token_list{line->value()}) {
            close = close || beast::iequals(token, "close");
            keepAlive = keepAlive || beast::iequals(token, "keep-alive");
        }
    }
    return !close && (head.version() >= 11 || keepAlive);
}

std::optional<Target> parseTarget(std::string_view target, std::string_view hostHeader) {
    if (target == "*") {
        return Target{std::string(hostHeader), std::string(target)};
    }
    // The query is not the handler's, so it is not judged either: browsers
    // send characters there unescaped that RFC 3986 forbids, and a lone '%'.
    const std::string_view beforeQuery = target.substr(0, target.find('?'));
    if (!target.empty() && target.front() == '/') {
        const auto url = boost::urls::parse_origin_form(beforeQuery);
        if (!url) return std::nullopt;
        return Target{std::string(hostHeader), url->path()};
    }
    // Absolute form: the target names the host, and Host is ignored. A target
    // without "//" after its scheme names no host for this server; refusing it
    // also keeps it from Boost.URL 1.81, whose parse of "a:" fails an
    // internal assertion.
    const auto colon = beforeQuery.find(':');
    if (colon == std::string_view::npos || beforeQuery.substr(colon + 1, 2) != "//") {
        return std::nullopt;
    }
    if (!boost::urls::parse_absolute_uri(beforeQuery)) {
        return std::nullopt;
    }
    // The host is the authority as sent, less any user info. Boost.URL 1.81
    // reads "h:1:/p" as the authority "h:1" and the path ":/p".
    const std::size_t authorityStart = colon + 3;
    const std::size_t pathStart =
        std::min(beforeQuery.find('/', authorityStart), beforeQuery.size());
    std::string_view authority = beforeQuery.substr(authorityStart, pathStart - authorityStart);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string path;
    if (pathStart < beforeQuery.size()) {
        const auto url = boost::urls::parse_origin_form(beforeQuery.substr(pathStart));
        if (!url) return std::nullopt;
        path = url->path();
    }
    return Target{std::string(authority), std::move(path)};
}

}  // namespace calvezur::http::detail
