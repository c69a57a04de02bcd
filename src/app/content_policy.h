// The content security policy sent with every page of the program.
#pragma once

#include <string>
#include <string_view>

namespace quillo::shell {

// The Content-Security-Policy header value sent with every HTML document.
// connect-src names the rendezvous service's origin and the same host over
// WebSocket (wss for an https origin, ws for an http development origin).
std::string contentSecurityPolicy(std::string_view serverOrigin);

}  // namespace quillo::shell
