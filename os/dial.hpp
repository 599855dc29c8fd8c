// The TCP link out to the printer, and IPv4 endpoints read from text.
#pragma once

#include <string_view>

#include <boost/system/result.hpp>

#include "os/socket.hpp"

namespace calvezur::os {

// "a.b.c.d:port", each number in decimal without leading zeros, the port not 0.
boost::system::result<Endpoint> parseIpv4Endpoint(std::string_view address);

// A connection to `endpoint`, made within `timeout`, armed for the
// acknowledgement signals where ackWatching() has them.
boost::system::result<Socket> dial(const Endpoint& endpoint, Clock::duration timeout);

}  // namespace calvezur::os
