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
  // Prepared a moment after the program starts (not competing with its
  // start-up), well before a person can have asked for a chat.
  auto stack = std::make_shared<PreparedStack>(std::chrono::milliseconds(1000));
  return [stack](const Configuration& configuration) {
    Configuration config = configuration;
    config.allowLoopback = config.allowLoopback || loopbackWanted();
    return stack->create(config);
  };
#else
  (void)loopbackWanted;
  return [](const Configuration&) -> std::shared_ptr<PeerConnection> { throw Error("no WebRTC stack in this build"); };
#endif
}

}  // namespace quillo::rtc
