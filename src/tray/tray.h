// The tray icon (GTK side): libayatana-appindicator3 loaded at run time, the
// menu, the plain and badged images, and the window hooks "set_unread" uses.
#pragma once

#include "tray/badge.h"
#include "tray/unread.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace quillo::tray {

// The built-in 32 x 32 program icon, decoded; an empty image if it cannot be.
RgbaImage defaultIcon();

// Decodes PNG bytes with GdkPixbuf (straight RGBA out, alpha added if absent).
RgbaImage decodePng(const unsigned char* data, std::size_t size);

struct TrayActions {
  std::function<void()> show;      // "Show Quillo"
  std::function<void()> settings;  // "Settings"
  std::function<void()> quit;      // "Quit"
};

class Tray {
 public:
  // Builds the tray icon "main" with its menu. nullptr when the indicator
  // library cannot be loaded or the icon cannot be made; the reason goes to
  // standard error once per process.
  static std::unique_ptr<Tray> create(const RgbaImage& plain, const RgbaImage& badged, TrayActions actions);
  ~Tray();

  void showImage(bool badged);
  void setTooltip(const std::string& text);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The window and tray as "set_unread" sees them. `window` looks the main
// window up (nullptr when it is gone); `tray` may be null (no tray).
class WindowUnreadHost : public UnreadHost {
 public:
  WindowUnreadHost(std::function<GtkWindow*()> window, Tray* tray);
  bool windowExists() override;
  bool trayExists() override;
  void showTrayImage(bool badged) override;
  void setTrayTooltip(const std::string& text) override;
  std::optional<bool> windowHasFocus() override;
  void requestAttention() override;
  void setTray(Tray* tray) { tray_ = tray; }

 private:
  std::function<GtkWindow*()> window_;
  Tray* tray_;
};

}  // namespace quillo::tray
