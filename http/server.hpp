// The HTTP/1.x server the bridge runs on. It parses requests (Boost.Beast),
// enforces its time-outs and limits, answers what it cannot accept itself,
// and calls one handler per well-formed request.
//
// A request goes through the layer in this order:
//   accept_loop.*       accepts the connection and gives it a thread;
//   connection.hpp      reads the head, handing Beast's parser
//                       (request_parser.*) only what HeadFeed (head_feed.*)
//                       lets through;
//   exchange.*          judges the head (request_head.*): a refusal
//                       (stock_replies.*), or a Request for the handler
//                       (message.hpp);
//   connection.hpp      reads the body when the handler asks, through
//                       BodyFeed (body_feed.*);
//   exchange.*          decides what becomes of a body left unread, and
//                       frames the answer, which connection.hpp writes.
#pragma once

#include <stop_token>

#include "http/server_settings.hpp"
#include "http/types.hpp"
#include "os/listener.hpp"

namespace calvezur::http {

// Serves connections accepted on `listener`, each on its own thread, until
// `stop` is requested (operation_aborted) or accepting fails for good (that
// failure), then closes the listener. Temporary accept failures are retried
// with a line on standard error, and so is starting the thread of a
// connection none could be started for, which waits meanwhile.
//
// Returns only once every connection it started has ended, each after the
// request it was serving, so `settings` and whatever its handler holds need
// outlive the call and no more. A stop ends the accept, or the pause after a
// failed one, at once; a connection idle between requests then ends at its
// read time-out at the latest.
error_code serve(os::Listener listener, const ServerSettings& settings, std::stop_token stop = {});

}  // namespace calvezur::http
