#include "settings/clipboard.h"

#include "base/args.h"

namespace quillo::settings {

shell::Json copyText(const shell::Json& args) {
  const shell::Args read(args);
  read.onlyKeys({"text"});
  if (read.text("text").size() > kMaxCopyTextBytes) throw shell::CommandError("text too long");
  throw shell::CommandError("not available");
}

void registerClipboardCommand(shell::Dispatcher& dispatcher) {
  dispatcher.addSync("copy_text", [](const shell::Call& call) -> shell::Reply { return copyText(call.args); });
}

}  // namespace quillo::settings
