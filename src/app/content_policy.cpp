/*
 * Builds the Content-Security-Policy value: everything is denied by default, and connect-src adds
 * the server's origin and its WebSocket counterpart.
 */
#include "app/content_policy.h"

#include "app/addresses.h"

namespace quillo::shell {

std::string contentSecurityPolicy(std::string_view serverOrigin) {
  const std::string origin = originOf(serverOrigin);
  const std::string scheme = schemeOf(origin);
  std::string socket;
  if (scheme == "https")
    socket = "wss" + origin.substr(5);
  else if (scheme == "http")
    socket = "ws" + origin.substr(4);
  std::string connect = "connect-src 'self' ipc: http://ipc.localhost";
  if (!origin.empty()) connect += " " + origin;
  if (!socket.empty()) connect += " " + socket;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; " +
         connect + "; base-uri 'none'; form-action 'none'; require-trusted-types-for 'script'; trusted-types 'none'";
}

}  // namespace quillo::shell
