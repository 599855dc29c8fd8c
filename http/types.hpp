// The clock and the error type that every part of the HTTP layer uses, on
// their own so that the layer's internals need not include the public
// server.hpp for them.
#pragma once

#include <chrono>

#include <boost/system/error_code.hpp>

namespace calvezur::http {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

}  // namespace calvezur::http
