#include "settings/clipboard.h"

namespace quillo::settings {

shell::Json copyText(const shell::Json& args) {
  if (!args.is_object()) throw shell::ArgumentError("expected an object");
  for (auto it = args.begin(); it != args.end(); ++it)
    if (it.key() != "text") throw shell::ArgumentError("unknown field `" + it.key() + "`");
  auto found = args.find("text");
  if (found == args.end()) throw shell::ArgumentError("missing field `text`");
  if (!found->is_string()) throw shell::ArgumentError("`text` must be a string");
  if (found->get_ref<const std::string&>().size() > kMaxCopyTextBytes) throw shell::CommandError("text too long");
  throw shell::CommandError("not available");
}

void registerClipboardCommand(shell::Dispatcher& dispatcher) {
  dispatcher.addSync("copy_text", [](const shell::Call& call) -> shell::Reply { return copyText(call.args); });
}

}  // namespace quillo::settings
