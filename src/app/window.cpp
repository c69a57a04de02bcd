// Window "main": showing, hiding and closing it, its icon, its size and
// position kept between runs, and the shell's own window commands.
#include "app/shell_internal.h"

#include "app/startup_trace.h"
#include "base/args.h"
#include "base/icons.h"

namespace quillo::shell {

// Does nothing once the window is destroyed; it restores a minimized or hidden window before
// raising it.
void Shell::bringForward() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// Skipped when there is no window, because closeRequested uses window_ without checking it.
void Shell::requestClose() {
  if (window_) closeRequested();
}

// Without close-to-tray, the window is raised and a quit is requested. Otherwise it is hidden and
// the page is told it lost focus, then the tray notice is shown.
void Shell::closeRequested() {
  if (!closeToTray()) {
    bringForward();
    requestQuit();
    return;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  callHook("quilloWindowFocused", false);
  showTrayNotice();
}

void Shell::createMainWindow(bool visible) {
  // The start page is requested before the window is built, so the web
  // process launches while the rest of the set-up runs (see startup.cpp).
  buildView();
  // The load starts before window_ exists; the view is added to the window later, below.
  webkit_web_view_load_uri(view_, std::string(kStartUrl).c_str());
  app::startupMark("page requested");
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, "Quillo");
  // Undecorated: the page draws its own title bar, which uses the window commands below.
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_role(window_, std::string(kMainWindow).c_str());
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  // Only the minimum size is hinted; restored sizes are raised to the same minimum when read.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // windowIcon returns a reference the caller owns; it is released here once the window holds the
  // icon.
  if (GdkPixbuf* icon = windowIcon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Runs before the window is shown, so the saved size and position apply when it first appears.
  restoreGeometry();

  g_signal_connect(window_, "delete-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->closeRequested();
                     return TRUE;  // the close is always prevented; the page or the tray decides
                   }),
                   this);
  // A move or resize and a state change both refresh the page's maximized class and schedule a
  // save.
  g_signal_connect(window_, "configure-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Shell*>(data);
                     self->handleResize();
                     self->scheduleGeometrySave();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   callback(+[](GtkWidget*, GdkEventWindowState*, gpointer data) -> gboolean {
                     auto* self = static_cast<Shell*>(data);
                     self->handleResize();
                     self->scheduleGeometrySave();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->callHook("quilloWindowFocused", true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->callHook("quilloWindowFocused", false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", callback(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     // Clearing both pointers makes the later calls that check window_ do nothing
                     // after the window is gone.
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  // Shows only the view; the window itself is shown or realized below.
  gtk_widget_show_all(GTK_WIDGET(view_));
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  } else {
    // Realized but not shown: the page loads and runs while hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
  }
}

// Returns a new reference that the caller must release, or null when the icon is not found or
// fails to decode.
GdkPixbuf* Shell::windowIcon() {
  const std::string png = icons::find("/32x32.png");
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader, so it is referenced before the loader is released.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // The loader is closed on a failed write too, before it is released.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The maximized class goes to the page only when the state changes. lastMaximized_ is empty at
// first and after each load start, so the first call always sends it. The focus hook fires once,
// on the change to minimized.
void Shell::handleResize() {
  if (!window_) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before the window is realized there is no GdkWindow, so it counts as neither maximized nor
  // minimized.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const bool maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (lastMaximized_ != maximized) {
    lastMaximized_ = maximized;
    evalInMain(maximizedClassScript(maximized));
  }
  const bool minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (minimized && !lastMinimized_) callHook("quilloWindowFocused", false);
  lastMinimized_ = minimized;
}

void Shell::restoreGeometry() {
  geometry_ = loadWindowState(configDir() / std::string(kWindowStateFile));
  gtk_window_set_default_size(window_, geometry_.width, geometry_.height);
  // The saved position is used only when both coordinates are present.
  if (geometry_.x && geometry_.y) gtk_window_move(window_, *geometry_.x, *geometry_.y);
  if (geometry_.maximized) gtk_window_maximize(window_);
}

// Only one save is pending at a time. The first move starts a 500 ms timer, and later moves before
// it fires are folded into that one save.
void Shell::scheduleGeometrySave() {
  if (geometryTimer_) return;
  geometryTimer_ = g_timeout_add(
      500,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Shell*>(data);
        // Cleared before saving, so the next event can schedule again.
        self->geometryTimer_ = 0;
        self->saveGeometry();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::saveGeometry() {
  // Nothing is saved until the window exists and is realized.
  if (!window_ || !gtk_widget_get_realized(GTK_WIDGET(window_))) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  WindowState next = geometry_;
  next.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // Size and position are those of the restored window: kept from before a maximize.
  if (!next.maximized && !(state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN)) &&
      gtk_widget_get_visible(GTK_WIDGET(window_))) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    // Keeps the same minimums as parsing: a 400×300 window is stored as 520×520.
    next.width = std::max(w, kMinWidth);
    next.height = std::max(h, kMinHeight);
    next.x = x;
    next.y = y;
  }
  // Only a change is written, so events that change nothing do no disk writes.
  if (next == geometry_) return;
  geometry_ = next;
  saveWindowState(configDir() / std::string(kWindowStateFile), geometry_);
}

// ---- the shell's own commands ----

void Shell::registerShellCommands() {
  dispatcher_.addSync("quit_app", [this](const Call& call) -> Reply {
    Args{call.args};
    // The answer goes out first; the loop ends right after.
    runOnMain([this] { runOnMain([this] { quit(0); }); });
    return Json(nullptr);
  });
  dispatcher_.addSync("window_action", [this](const Call& call) -> Reply {
    // An action other than minimize, toggle-maximize or close is rejected with a CommandError.
    const std::string action = Args(call.args).text("action");
    if (action == "minimize") {
      if (window_) gtk_window_iconify(window_);
    } else if (action == "toggle-maximize") {
      if (window_) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        // Without a GdkWindow the window counts as not maximized, so it gets maximized.
        const bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
        if (maximized)
          gtk_window_unmaximize(window_);
        else
          gtk_window_maximize(window_);
      }
    } else if (action == "close") {
      requestClose();
    } else {
      throw CommandError("unknown window action " + action);
    }
    return Json(nullptr);
  });
  dispatcher_.addSync("window:start-dragging", [this](const Call& call) -> Reply {
    Args{call.args};
    // lastButton_ stays 0 until the view has seen a press; only then can a drag start, from that
    // press's position and time.
    if (window_ && lastButton_ != 0) {
      gtk_window_begin_move_drag(window_, static_cast<gint>(lastButton_), lastRootX_, lastRootY_, lastPressTime_);
    }
    return Json(nullptr);
  });
  dispatcher_.addSync("window:toggle-maximize", [this](const Call& call) -> Reply {
    Args{call.args};
    if (window_) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      const bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
      if (maximized)
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
    }
    return Json(nullptr);
  });
}

}  // namespace quillo::shell
