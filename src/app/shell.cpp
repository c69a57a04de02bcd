// The shell's lifecycle: the application, single instance, the command line,
// and the event loop. The other jobs live beside it: main_queue.cpp,
// page_transport.cpp, custom_scheme.cpp, web_view.cpp, window.cpp.
#include "app/shell.h"

#include <stdexcept>

#include "app/page_transport.h"
#include "app/startup_trace.h"

namespace quillo::shell {

Shell::Shell(ShellOptions options)
    : options_(std::move(options)),
      dispatcher_(4),
      access_(options_.access ? *options_.access : AccessList::builtIn()),
      transport_(std::make_unique<Transport>(*this)),
      mainQueue_(std::make_shared<MainQueue>()) {
  mainQueue_->shell = this;
  // Without a display there is no window to show: fail now, before taking the
  // single-instance name.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open display");
  app::startupMark("display open");
  app_ = gtk_application_new(options_.appId.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(&Shell::onStartup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(&Shell::onCommandLine), this);
  g_signal_connect(app_, "activate", G_CALLBACK(&Shell::onActivate), this);
}

Shell::~Shell() {
  {
    std::lock_guard lock(mainQueue_->mutex);
    mainQueue_->shell = nullptr;
  }
  if (geometryTimer_) g_source_remove(geometryTimer_);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (context_) g_object_unref(context_);
  g_object_unref(app_);
}

bool Shell::registerInstance(GError** error) { return g_application_register(G_APPLICATION(app_), nullptr, error); }

bool Shell::isRemote() const { return g_application_get_is_remote(G_APPLICATION(app_)); }

int Shell::run(std::function<void()> setup) {
  setup_ = std::move(setup);
  std::vector<std::string> argvStore;
  argvStore.push_back("quillo");
  for (const auto& a : options_.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argvStore.size()), argv.data());
  return status != 0 ? status : exitStatus_;
}

void Shell::quit(int status) {
  exitStatus_ = status;
  if (window_) saveGeometry();
  g_application_quit(G_APPLICATION(app_));
}

void Shell::onStartup(GApplication*, gpointer) {}

void Shell::onActivate(GApplication*, gpointer data) { static_cast<Shell*>(data)->bringForward(); }

int Shell::onCommandLine(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    if (!self->setupDone_) {
      self->setupDone_ = true;
      // Keeps the application alive while the window is hidden in the tray.
      g_application_hold(app);
      if (self->setup_) self->setup_();
    }
    return 0;
  }
  // Another start handed over its arguments: bring the window forward, then
  // let the components look at the arguments.
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  self->bringForward();
  for (auto& f : self->secondInstance_) f(args);
  return 0;
}

}  // namespace quillo::shell
