// What serve() is given besides its listener: the handler and the two
// time-outs. On its own so that the connection, below the public server.hpp,
// can hold them without including it.
#pragma once

#include "http/message.hpp"
#include "http/types.hpp"

namespace calvezur::http {

struct ServerSettings {
    Handler handler;
    // Reading one request, head and body together: from the accept for a
    // connection's first request, from the first bytes of each later one.
    // A kept-alive connection with no new request for this long is closed.
    Clock::duration readTimeout;
    // From the end of a request's head to the end of writing its response,
    // handler included. A response not written by then is lost.
    Clock::duration writeTimeout;
};

}  // namespace calvezur::http
