#include "tests/support/make_request.hpp"

namespace calvezur::test {

MadeRequest::MadeRequest(RequestParts parts) {
    for (const auto& [name, value] : parts.headers) {
        fields.insert(name, value);
    }
    request.method = std::move(parts.method);
    request.host = std::move(parts.host);
    request.path = std::move(parts.path);
    request.fields = &fields;
    request.readBody = [this, body = std::move(parts.body)](std::size_t limit) {
        bodyLimits.push_back(limit);
        return body;
    };
}

}  // namespace calvezur::test
