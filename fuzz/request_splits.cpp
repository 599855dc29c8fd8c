// The connection fed the same client bytes whole, cut at places the input
// chooses, and one byte per read: the answers, what the handler reads as a
// body (what the bridge would print) and how the connection ends must be the
// same each time, or the run aborts.
//
// An input is [n][n gap bytes][client bytes]. The gaps, repeated to the end,
// are the lengths of the reads the cut feed hands out. When every byte has
// been read the client waits, so the next read reports the read deadline: a
// loop that waits on the network while it holds bytes it could have judged
// gets no answer where a feed that handed it the same bytes otherwise does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.hpp"
#include "settings/settings.hpp"
#include "tests/support/memory_stream.hpp"

namespace calvezur::fuzz {
namespace {

using namespace std::chrono_literals;
using test::MemoryStream;

// A gap byte's read length: one byte up to 192 bytes, or 512 up to 32 KiB in
// steps of 512, so both a few bytes and a whole body fit in one read.
std::size_t readLength(std::uint8_t gap) {
    return gap < 0xc0 ? std::size_t{gap} + 1 : std::size_t{gap - 0xbfu} * 512;
}

// What one feed led to.
struct Outcome {
    std::string answers;  // as the client reads them, each Date value taken out
    std::string printed;  // each body the handler read, in order
    MemoryStream::Ending ending = MemoryStream::Ending::open;

    bool operator==(const Outcome&) const = default;
};

std::string withoutDates(std::string answers) {
    constexpr std::string_view date = "\r\nDate: ";
    for (std::size_t at = answers.find(date); at != std::string::npos;
         at = answers.find(date, at + date.size())) {
        const std::size_t end = answers.find("\r\n", at + date.size());
        answers.erase(at + date.size(), end == std::string::npos ? end : end - at - date.size());
    }
    return answers;
}

// POST reads its body with the bridge's limit, PUT with a small one so the
// limit is reached by short inputs; anything else leaves its body unread.
// Each body read is recorded as the bridge would hand it to the printer.
http::Handler recordingHandler(std::string& printed) {
    return [&printed](http::Response& response, http::Request& request) {
        response.setHeader("X-Path", request.path);
        std::size_t limit = 0;
        if (request.method == "POST") {
            limit = BridgeSettings::maxJobBytes;
        } else if (request.method == "PUT") {
            limit = 16;
        } else {
            return;
        }
        const http::BodyRead body = request.readBody(limit);
        if (body.error) {
            response.status = 400;
            response.setHeader("X-Body-Error", body.error.message());
            return;
        }
        response.status = 204;
        printed += "[" + std::to_string(body.bytes.size()) + "]" + body.bytes;
    };
}

Outcome serve(std::string_view input, std::vector<std::size_t> cuts) {
    Outcome outcome;
    // Time-outs no run reaches: the end of input stands for the deadline.
    const http::ServerSettings settings{recordingHandler(outcome.printed), 60s, 60s};
    http::detail::BasicConnection<MemoryStream> connection(settings);
    connection.io().play(input, std::move(cuts), MemoryStream::InputEnd::deadline);
    connection.serve(http::Clock::now());
    outcome.answers = withoutDates(connection.io().answered());
    outcome.ending = connection.io().ending();
    return outcome;
}

const char* endingName(MemoryStream::Ending ending) {
    switch (ending) {
    case MemoryStream::Ending::open: return "left open";
    case MemoryStream::Ending::graceful: return "closed gracefully";
    case MemoryStream::Ending::afterFailedRead: return "closed after a failed read";
    case MemoryStream::Ending::abrupt: return "closed abruptly";
    }
    return "?";
}

// The bytes as C escapes, cut short past a few kilobytes.
std::string escaped(std::string_view bytes) {
    constexpr std::size_t shown = 4096;
    std::string text;
    for (const char c : bytes.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            text += hex;
        } else {
            text += c;
        }
    }
    if (bytes.size() > shown) {
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}

void print(const char* feed, const Outcome& outcome) {
    std::fprintf(stderr, "%s: %s\n  answers: %s\n  printed: %s\n", feed, endingName(outcome.ending),
                 escaped(outcome.answers).c_str(), escaped(outcome.printed).c_str());
}

void compare(std::string_view input, const Outcome& whole, const char* feed,
             const std::vector<std::size_t>& cuts) {
    const Outcome split = serve(input, cuts);
    if (split == whole) {
        return;
    }
    std::fprintf(stderr, "the outcome depends on how the bytes arrive\ninput: %s\ncut at:",
                 escaped(input).c_str());
    for (std::size_t i = 0; i < cuts.size() && i < 64; ++i) std::fprintf(stderr, " %zu", cuts[i]);
    std::fprintf(stderr, "%s\n", cuts.size() > 64 ? " ..." : "");
    print("whole", whole);
    print(feed, split);
    std::abort();
}

}  // namespace
}  // namespace calvezur::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace calvezur::fuzz;
    if (size == 0) {
        return 0;
    }
    const std::size_t gapCount = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::uint8_t* gaps = data + 1;
    const std::string_view input(reinterpret_cast<const char*>(gaps + gapCount),
                                 size - 1 - gapCount);

    const Outcome whole = serve(input, {});
    if (gapCount > 0) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0, i = 0; (at += readLength(gaps[i % gapCount])) < input.size();
             ++i) {
            cuts.push_back(at);
        }
        compare(input, whole, "cut", cuts);
    }
    std::vector<std::size_t> everyByte(input.size());
    for (std::size_t at = 0; at < input.size(); ++at) everyByte[at] = at + 1;
    compare(input, whole, "a byte per read", everyByte);
    return 0;
}
