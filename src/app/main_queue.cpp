// Running work on the main thread and in the page from any thread.
#include "app/shell_internal.h"

namespace quillo::shell {

void Shell::runOnMain(std::function<void()> task) { MainQueue::post(mainQueue_, std::move(task)); }

void Shell::evalInMain(std::string script) {
  MainQueue::post(mainQueue_, [queue = mainQueue_, script = std::move(script)] {
    Shell* shell = queue->shell;
    if (!shell || !shell->view_) return;
    webkit_web_view_evaluate_javascript(shell->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void Shell::callHook(std::string_view hook, std::optional<Json> arg) {
  try {
    evalInMain(hookScript(hook, arg));
  } catch (const std::exception&) {
    // An invalid hook name is a programming error; nothing is sent.
  }
}

void Shell::requestQuit() { evalInMain(quitRequestScript()); }

}  // namespace quillo::shell
