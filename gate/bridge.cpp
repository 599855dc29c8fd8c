#include "gate/gate.hpp"

#include <array>
#include <utility>

namespace calvezur {
namespace {

// Set on every response once the origin check has passed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> corsHeaders{{
    {"Access-Control-Allow-Origin", BridgeSettings::allowedOrigin},
    {"Access-Control-Allow-Headers", "Content-Type, X-Calvezur, X-Job"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
    {"Access-Control-Allow-Private-Network", "true"},
}};

}  // namespace

bool sameCode(std::string_view presented, std::string_view code) {
    if (presented.size() != code.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (presented[i] ^ code[i]));
    }
    return difference == 0;
}

http::Handler bridge(std::string pairingCode, std::mutex& sentJobsLock, SentJobs& sentJobs,
                     PrinterLink printer) {
    auto handleRequest = [pairingCode = std::move(pairingCode), &sentJobsLock, &sentJobs,
                          printer = std::move(printer)](http::Response& response,
                                                        http::Request& request) {
        if (request.host != BridgeSettings::listenAddress ||
            request.header("Origin") != BridgeSettings::allowedOrigin) {
            response.status = 403;
            return;
        }
        for (const auto& [name, value] : corsHeaders) {
            response.setHeader(name, value);
        }
        if (request.method == "OPTIONS") {
            response.status = 204;
            return;
        }
        if (request.method != "POST" || !sameCode(request.header("X-Calvezur"), pairingCode)) {
            response.status = 403;
            return;
        }
        if (request.path == "/estado") {
            response.status = 204;
            return;
        }
        admitJob(request, response, sentJobsLock, sentJobs, printer);
    };
    return handleRequest;
}

}  // namespace calvezur
