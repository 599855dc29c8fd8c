#include "relay/relay.hpp"

namespace calvezur {

void admitJob(http::Request& request, http::Response& response, std::mutex& sentJobsLock,
              SentJobs& sentJobs, const PrinterLink& printer) {
    std::string jobId(request.header("X-Job"));
    // The body is read before anything is judged, so every refusal leaves the
    // connection at a request boundary (or closes it when over the limit).
    http::BodyRead body = request.readBody(BridgeSettings::maxJobBytes);
    const bool wellFormed =
        request.path == "/imprimir" && isJobId(jobId) && !body.error &&
        body.bytes.starts_with(BridgeSettings::jobPrefix) &&
        body.bytes.ends_with(BridgeSettings::jobSuffix) &&
        body.bytes.size() >= BridgeSettings::jobPrefix.size() + BridgeSettings::jobSuffix.size();
    if (!wellFormed) {
        response.status = 400;
        return;
    }
    const AdmittedJob job{std::move(jobId), std::move(body.bytes)};
    response.status = statusOf(deliverJob(job, sentJobsLock, sentJobs, printer));
}

}  // namespace calvezur
