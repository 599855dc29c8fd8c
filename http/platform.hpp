// What differs between Windows and POSIX for this layer.
#pragma once

#include "http/server.hpp"

namespace calvezur::http::detail {

// Sets the one address option the listener gets before it binds: an exclusive
// claim on Windows, where by default another program could bind over it.
error_code setListenerAddressOption(tcp::acceptor& acceptor);

// The concurrency hint for an event loop that only one thread runs at a time:
// as few locks as the platform allows.
int singleThreadedHint();

}  // namespace calvezur::http::detail
