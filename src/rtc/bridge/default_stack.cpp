#include "bridge.h"

#include <cstdlib>
#include <cstring>

namespace quillo::rtc {

namespace {
bool loopbackWanted() {
  const char* value = std::getenv("QUILLO_RTC_LOOPBACK");
  return value && std::strcmp(value, "1") == 0;
}
}  // namespace

StackFactory defaultStackFactory() {
#ifdef QUILLO_HAVE_RTC_STACK
  return [](const Configuration& configuration) {
    Configuration config = configuration;
    config.allowLoopback = config.allowLoopback || loopbackWanted();
    return createPeerConnection(config);
  };
#else
  (void)loopbackWanted;
  return [](const Configuration&) -> std::shared_ptr<PeerConnection> { throw Error("no WebRTC stack in this build"); };
#endif
}

}  // namespace quillo::rtc
