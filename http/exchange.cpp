#include "http/exchange.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "http/stock_replies.hpp"

namespace calvezur::http::detail {
namespace beasthttp = boost::beast::http;

std::optional<Refusal> refusalForUnreadHead(const error_code& ec, const Parser& parser,
                                            std::string_view received) {
    if (!isParseError(ec)) {
        return std::nullopt;
    }
    return refusalForParseError(ec, parser, received);
}

std::optional<Refusal> acceptHead(Exchange& exchange) {
    const Parser& parser = exchange.parser;
    const auto& head = parser.get();
    if (const auto refusal = refusalForHead(head)) {
        return refusal;
    }
    const auto hostField = head.find(beasthttp::field::host);
    const std::string_view hostHeader =
        hostField == head.end() ? std::string_view() : trimmed(hostField->value());
    auto target = parseTarget(head.target(), hostHeader);
    if (!target) {
        return Refusal::badRequest;
    }
    exchange.keepAlive = keepsAlive(head);
    const bool expectsContinue = head.version() >= 11 && !parser.is_done() &&
                                 head.find(beasthttp::field::expect) != head.end();
    exchange.body = expectsContinue ? BodyState::awaitingContinue : BodyState::unread;
    exchange.serverWide = head.target() == "*" && head.method_string() == "OPTIONS";

    Request& request = exchange.request;
    request.method = std::string(head.method_string());
    request.host = std::move(target->host);
    request.path = std::move(target->path);
    request.fields = &head;
    return std::nullopt;
}

Response handle(Exchange& exchange, const Handler& handler) {
    Response response;
    if (exchange.serverWide) {
        response.status = 200;
    } else {
        handler(response, exchange.request);
    }
    return response;
}

std::optional<BodyRead> refusedBodyRead(const Exchange& exchange) {
    if (exchange.body == BodyState::read || exchange.body == BodyState::failed) {
        return BodyRead{{}, boost::asio::error::already_started};
    }
    return std::nullopt;
}

std::size_t bodyRoom(const Parser& parser, std::size_t limit) {
    // A declared length over the limit is read up to its first byte past
    // the limit all the same: the body is read before anything is judged.
    const std::size_t pastLimit =
        limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    const auto declared = parser.content_length();
    return declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, pastLimit))
                    : pastLimit;
}

BodyRead endBodyRead(Exchange& exchange, const error_code& ec, std::string bytes,
                     std::size_t limit) {
    if (ec) {
        exchange.body = BodyState::failed;
        return {{}, ec};
    }
    const std::size_t got = bytes.size() - exchange.parser.bodyRoom();
    if (!exchange.parser.is_done() || got > limit) {
        exchange.body = BodyState::failed;
        return {{}, beasthttp::error::body_limit};
    }
    exchange.body = BodyState::read;
    bytes.resize(got);
    return {std::move(bytes), {}};
}

UnreadBody unreadBody(const Exchange& exchange) {
    if (exchange.body == BodyState::failed) {
        // Even a body that ended just past the limit was refused: the client
        // learns so from the close, whatever the handler answers.
        return UnreadBody::close;
    }
    const Parser& parser = exchange.parser;
    if (parser.is_done()) {
        return UnreadBody::none;
    }
    if (exchange.body == BodyState::awaitingContinue) {
        return UnreadBody::close;  // the client sends nothing without the go-ahead
    }
    if (const auto left = parser.content_length_remaining(); left && *left > maxDiscardBytes) {
        return UnreadBody::close;  // more than is worth draining: not waited for
    }
    return UnreadBody::drain;
}

beasthttp::response<beasthttp::empty_body> framedAnswer(const Response& response, unsigned version,
                                                        bool keepAlive) {
    beasthttp::response<beasthttp::empty_body> reply{
        static_cast<beasthttp::status>(response.status), version};
    for (const auto& [name, value] : response.headers) {
        reply.set(name, value);
    }
    reply.set(beasthttp::field::date, httpDate());
    if (response.status != 204) {
        reply.content_length(0);
    }
    if (keepAlive) {
        reply.keep_alive(true);
    } else {
        markClosing(reply);
    }
    return reply;
}

}  // namespace calvezur::http::detail
