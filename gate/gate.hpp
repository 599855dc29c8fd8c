// The request gate: the one handler of the bridge. It lets in only requests
// addressed to the loopback endpoint, from the ordering site's origin and,
// preflights apart, carrying the pairing code; it answers the preflight and
// the status probe and hands everything else to job admission.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "relay/relay.hpp"

namespace calvezur {

// Compares a presented pairing code with the real one in time that does not
// depend on where they differ.
bool sameCode(std::string_view presented, std::string_view code);

// Builds handleRequest over the state that every request shares.
http::Handler bridge(std::string pairingCode, std::mutex& sentJobsLock, SentJobs& sentJobs,
                     PrinterLink printer);

}  // namespace calvezur
