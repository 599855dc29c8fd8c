#include "http/request_head.hpp"

#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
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

}  // namespace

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

std::optional<Refusal> refusalForHead(const Parser::value_type& head) {
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > maxHeaderLines) {
        return Refusal::headerTooLarge;
    }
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
    if (codingCount > 1 ||
        (codingCount == 1 && !beast::iequals(trimmed(codings.first->value()), "chunked"))) {
        return Refusal::codingNotImplemented;
    }
    const auto expect = head.find(beasthttp::field::expect);
    if (expect != head.end() && !beast::iequals(trimmed(expect->value()), "100-continue")) {
        return Refusal::expectationFailed;
    }
    return std::nullopt;
}

std::optional<Target> parseTarget(std::string_view target, std::string_view hostHeader) {
    if (target == "*") {
        return Target{std::string(hostHeader), std::string(target)};
    }
    if (!target.empty() && target.front() == '/') {
        const auto url = boost::urls::parse_origin_form(target);
        if (!url) return std::nullopt;
        return Target{std::string(hostHeader), url->path()};
    }
    // Absolute form: the target names the host, and Host is ignored. A target
    // without "//" after its scheme names no host for this server; refusing it
    // also keeps it from Boost.URL 1.81, whose parse of "a:" fails an
    // internal assertion.
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || target.substr(colon + 1, 2) != "//") {
        return std::nullopt;
    }
    const auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    return Target{url->has_authority() ? std::string(url->encoded_host_and_port()) : std::string(),
                  url->path()};
}

}  // namespace calvezur::http::detail
