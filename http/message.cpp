#include "http/message.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "http/request_head.hpp"

namespace calvezur::http {

std::string_view Request::header(std::string_view name) const {
    if (fields == nullptr) {
        return {};
    }
    const auto found = fields->find(name);
    if (found == fields->end()) {
        return {};
    }
    return detail::trimmed(found->value());
}

void Response::setHeader(std::string_view name, std::string_view value) {
    const auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& header) {
        return boost::beast::iequals(header.first, name);
    });
    if (same != headers.end()) {
        same->second = std::string(value);
    } else {
        headers.emplace_back(std::string(name), std::string(value));
    }
}

}  // namespace calvezur::http
