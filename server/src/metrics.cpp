/*
 * Renders the service's gauges and counters in Prometheus' text exposition format. Each metric
 * gets a HELP line, a TYPE line and one sample with no labels. Gauges are read live from the rooms
 * service and the open-socket count; counters come from shared.counters. The whole text is built
 * in one string stream and returned.
 */
#include "metrics.h"

#include <sstream>

namespace quillo::server {

namespace {

// counter and gauge differ only in the TYPE word. counter(out, "x", "H", 3) writes "# HELP x H",
// "# TYPE x counter" and "x 3", each followed by a newline. Help text goes out verbatim, so it
// must hold no newline.
void counter(std::ostringstream& out, const char* name, const char* help, std::uint64_t value) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n" << name << ' ' << value << '\n';
}

void gauge(std::ostringstream& out, const char* name, const char* help, std::uint64_t value) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n" << name << ' ' << value << '\n';
}

}  // namespace

std::string metricsText(SharedState& shared) {
  // Each value is read at the moment it is written out, so the lines are not one snapshot taken
  // together.
  const auto& c = shared.counters;
  std::ostringstream out;
  // Room and waiting counts come from whichever Rooms implementation shared.rooms holds.
  gauge(out, "quillo_rooms", "Rooms held by this instance, waiting or paired.", shared.rooms->roomCount());
  gauge(out, "quillo_rooms_waiting", "Rooms whose creator waits for the other end.", shared.rooms->waitingCount());
  gauge(out, "quillo_sockets", "WebSockets open on this instance.", shared.sockets.load());
  // available() is a boolean, turned into 1 or 0 so it can be sent as a gauge.
  gauge(out, "quillo_store_up", "1 when new rooms can be made (the shared store answers), else 0.",
        shared.rooms->available() ? 1 : 0);
  counter(out, "quillo_rooms_created_total", "Rooms made on this instance.", c.roomsCreated);
  counter(out, "quillo_rooms_paired_total", "Rooms paired with a creator on this instance.", c.roomsPaired);
  counter(out, "quillo_rooms_expired_total", "Waiting rooms that nobody joined in time.", c.roomsExpired);
  counter(out, "quillo_signals_relayed_total", "Signals forwarded to the other end of a room.", c.signalsRelayed);
  counter(out, "quillo_sockets_accepted_total", "WebSockets accepted.", c.socketsAccepted);
  counter(out, "quillo_messages_received_total", "WebSocket messages read, whatever they held.", c.messagesReceived);
  counter(out, "quillo_refused_busy_total", "Requests answered \"busy\".", c.refusedBusy);
  counter(out, "quillo_refused_rate_limited_total", "Requests answered \"rate-limited\".", c.refusedRateLimited);
  counter(out, "quillo_refused_unavailable_total", "Joins answered \"unavailable\".", c.refusedUnavailable);
  counter(out, "quillo_refused_per_address_total", "Connections refused for their address's cap.", c.refusedPerAddress);
  counter(out, "quillo_closed_slow_reader_total", "Sockets closed for not reading what was sent to them.",
          c.closedSlowReader);
  counter(out, "quillo_closed_silent_total", "Sockets closed for never sending \"create\" or \"join\".",
          c.closedSilent);
  counter(out, "quillo_cross_instance_messages_total", "Messages sent to other instances.", c.crossInstanceMessages);
  // This metric's value is read from the redisFailures field.
  counter(out, "quillo_store_failures_total", "Shared-store commands that failed or came too late.", c.redisFailures);
  return out.str();
}

}  // namespace quillo::server
