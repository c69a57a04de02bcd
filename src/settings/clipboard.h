// "copy_text": the page copies through the web view's own clipboard on this
// system, so the native command only ever refuses, with a reason.
#pragma once

#include "base/commands.h"

#include <cstddef>

namespace quillo::settings {

inline constexpr std::size_t kMaxCopyTextBytes = 1048576;

// Always throws CommandError: "text too long" above 1 MiB of UTF-8, else
// "not available". ArgumentError when `text` is missing or not a string.
shell::Json copyText(const shell::Json& args);

void registerClipboardCommand(shell::Dispatcher& dispatcher);

}  // namespace quillo::settings
