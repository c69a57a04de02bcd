// quillo-server: the rendezvous service. Pairs the two ends of a room, relays
// their connection set-up and serves the web site. Logs counts only.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "options.h"
#include "service.h"

extern char** environ;

namespace {

// Each socket is a file descriptor: allow as many as the system lets us.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  auto parsed = quillo::server::parseOptions(argc, argv, environment);
  if (!parsed.options) {
    (parsed.exitCode ? std::cerr : std::cout) << parsed.message;
    return parsed.exitCode;
  }
  raiseDescriptorLimit();
  // A buffer grown for a large frame gets a mapping of its own, handed back
  // to the system as soon as the frame has been handled, instead of a hole in
  // the heap that the small blocks of thousands of idle sockets keep pinned.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);

  try {
    quillo::server::Service service(*parsed.options);
    const auto endpoint = service.listen();
    const auto& o = *parsed.options;
    const std::string host =
        endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]" : endpoint.address().to_string();
    std::cout << "quillo-server listening on http://" << host << ":" << endpoint.port() << std::endl;
    std::cerr << "quillo-server: web site from " << (o.webRoot ? *o.webRoot : std::string("the built-in front end"))
              << (o.downloads ? ", downloads from " + *o.downloads : std::string())
              << (o.ice.relayAvailable() ? ", relay configured" : ", no relay") << std::endl;
    service.run();
    const auto c = service.counts();
    std::cerr << "quillo-server stopped: " << c.roomsCreated << " rooms created, " << c.roomsPaired << " paired, "
              << c.signalsRelayed << " signals relayed, " << c.socketsAccepted << " sockets" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "quillo-server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
