#include "http/head_feed.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "http/request_parser.hpp"

namespace calvezur::http::detail {
namespace beasthttp = boost::beast::http;

namespace {

// Whole lines of blanks only, each ended by CRLF.
bool isBlank(std::string_view lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char c = lines[i];
        const bool lineEnd = c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n';
        if (lineEnd) {
            ++i;
        } else if (c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::size_t HeadFeed::parsable(std::string_view pending, bool startLineDone) {
    requestLineEnd_ = 0;
    if (!startLineDone) {
        // Beast takes the request line whole; before it is, two bytes are
        // enough for it to refuse one that starts badly.
        const auto end = pending.find('\n', scanned_);
        if (end == std::string_view::npos) {
            scanned_ = pending.size();
            return std::min<std::size_t>(pending.size(), 2);
        }
        scanned_ = end;
        requestLineEnd_ = end + 1;
        if (end > 0 && pending[end - 1] == '\r') {
            return end + 1;
        }
        // A bare line feed: Beast looks one byte further before it refuses.
        return std::min(pending.size(), end + 2);
    }
    const auto endsHead = [&] {
        return lineStart_ < pending.size() && pending[lineStart_] == '\n';
    };
    while (!endsHead()) {
        const auto end = pending.find('\n', scanned_);
        if (end == std::string_view::npos) {
            scanned_ = pending.size();
            break;
        }
        const std::size_t start = end + 1;
        linesEnd_ = start;
        if (start == pending.size()) {
            scanned_ = end;  // look at this line end again once its next byte is in
            break;
        }
        scanned_ = start;
        if (pending[start] != ' ' && pending[start] != '\t') {
            lineStart_ = start;
            judgedEnd_ = start;
            judgedValue_ = 0;
        }
    }
    if (endsHead()) {
        // An empty line ended by a bare line feed: the head ends there, as
        // Go's server reads it. Beast takes the byte as the lookahead of the
        // line before it, but it would take the byte after as a bad field.
        return lineStart_ + 1;
    }
    return std::min(pending.size(), lineStart_ + 2);
}

void HeadFeed::consumed(std::size_t n) {
    const auto shift = [n](std::size_t& at) { at = at > n ? at - n : 0; };
    shift(scanned_);
    shift(lineStart_);
    shift(linesEnd_);
    shift(judgedEnd_);
}

error_code HeadFeed::flaw(std::string_view pending) {
    if (requestLineEnd_ > 0) {
        // Beast was given the whole line and refused nothing in it, yet took
        // none of it: the version is too short to read, or is not ended by
        // CRLF (it wants a byte past a bare line feed), which no later byte
        // changes. Beast says bad_version for either once it has more.
        return beasthttp::error::bad_version;
    }
    // Beast judges the lines within the two bytes it was given itself.
    if (linesEnd_ <= judgedEnd_ || linesEnd_ <= lineStart_ + 2 || linesEnd_ > pending.size()) {
        return {};
    }
    const std::string_view lines = pending.substr(judgedEnd_, linesEnd_ - judgedEnd_);
    if (judgedEnd_ > lineStart_ && isBlank(lines)) {
        judgedEnd_ = linesEnd_;  // folds of blanks add nothing to a value, and cannot be bad
        return {};
    }
    const FieldForm form = fieldForm(
        lines, judgedEnd_ == lineStart_ ? std::nullopt : std::optional<std::size_t>(judgedValue_));
    // Each line is judged once; a fold onto the value they make judges the
    // next ones alike, so a field of many lines costs no more than its bytes.
    judgedEnd_ = linesEnd_;
    judgedValue_ = form.valueSize;
    return form.error;
}

FieldForm fieldForm(std::string_view lines, std::optional<std::size_t> valueSoFar) {
    std::string head = "GET / HTTP/1.1\r\n";
    if (valueSoFar) {
        head.append("X: ").append(*valueSoFar, 'x').append("\r\n").append(lines);
    } else {
        // Beast gives the values of a few fields a meaning, which a line
        // folded on could still change; their names are sound.
        const std::string_view firstLine = lines.substr(0, lines.find('\n'));
        const auto colon = firstLine.find(':');
        const auto name = colon == std::string_view::npos
                              ? beasthttp::field::unknown
                              : beasthttp::string_to_field(firstLine.substr(0, colon));
        const bool meaningful =
            name == beasthttp::field::connection || name == beasthttp::field::proxy_connection ||
            name == beasthttp::field::content_length ||
            name == beasthttp::field::transfer_encoding || name == beasthttp::field::upgrade;
        if (meaningful) {
            head.append("X").append(lines.substr(colon));
        } else {
            head.append(lines);
        }
    }
    head.append("\r\n");
    RequestParser probe;
    FieldForm form;
    probe.put(boost::asio::buffer(head.data(), head.size()), form.error);
    if (!form.error && probe.get().begin() != probe.get().end()) {
        form.valueSize = probe.get().begin()->value().size();
    }
    return form;
}

}  // namespace calvezur::http::detail
