// What differs between Windows and POSIX for this layer.
#pragma once

#include <ctime>

#include "http/http.hpp"

namespace calvezur::http::detail {

// Sets the one address option the listener gets before it binds: an exclusive
// claim on Windows, where by default another program could bind over it.
error_code setListenerAddressOption(tcp::acceptor& acceptor);

}  // namespace calvezur::http::detail
