#include "http/server.hpp"

#include <utility>

#include "http/accept_loop.hpp"

namespace calvezur::http {

error_code serve(os::Listener listener, const ServerSettings& settings, std::stop_token stop) {
    return detail::serveOn(listener, settings, std::move(stop));
}

}  // namespace calvezur::http
