#include "tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/icons.h"

namespace quillo::tray {

RgbaImage decodePng(const unsigned char* data, std::size_t size) {
  RgbaImage out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return out;
  bool ok = gdk_pixbuf_loader_write(loader, data, size, nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    out.width = gdk_pixbuf_get_width(rgba);
    out.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* src = gdk_pixbuf_read_pixels(rgba);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y)
      std::memcpy(&out.pixels[static_cast<std::size_t>(y) * out.width * 4], src + static_cast<std::size_t>(y) * stride,
                  static_cast<std::size_t>(out.width) * 4);
    g_object_unref(rgba);
  }
  g_object_unref(loader);
  return out;
}

RgbaImage defaultIcon() {
  const std::string png = icons::find("/32x32.png");
  return decodePng(reinterpret_cast<const unsigned char*>(png.data()), png.size());
}

namespace {

// The few entry points of libayatana-appindicator3 (or libappindicator3)
// used here, resolved at run time so the program runs without them.
struct IndicatorApi {
  using New = void* (*)(const char* id, const char* iconName, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetIconFull = void (*)(void* indicator, const char* iconName, const char* description);
  using SetThemePath = void (*)(void* indicator, const char* path);
  using SetTitle = void (*)(void* indicator, const char* title);

  New create = nullptr;
  SetStatus setStatus = nullptr;
  SetMenu setMenu = nullptr;
  SetIconFull setIconFull = nullptr;
  SetThemePath setThemePath = nullptr;
  SetTitle setTitle = nullptr;

  static constexpr int kCategoryCommunications = 1;
  static constexpr int kStatusActive = 1;
};

const IndicatorApi* loadIndicatorApi(std::string& why) {
  static IndicatorApi api;
  static bool tried = false;
  static bool ok = false;
  static std::string reason;
  if (!tried) {
    tried = true;
    void* lib = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      reason = "libayatana-appindicator3 is not installed";
    } else {
      api.create = reinterpret_cast<IndicatorApi::New>(dlsym(lib, "app_indicator_new"));
      api.setStatus = reinterpret_cast<IndicatorApi::SetStatus>(dlsym(lib, "app_indicator_set_status"));
      api.setMenu = reinterpret_cast<IndicatorApi::SetMenu>(dlsym(lib, "app_indicator_set_menu"));
      api.setIconFull = reinterpret_cast<IndicatorApi::SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
      api.setThemePath = reinterpret_cast<IndicatorApi::SetThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
      api.setTitle = reinterpret_cast<IndicatorApi::SetTitle>(dlsym(lib, "app_indicator_set_title"));
      ok = api.create && api.setStatus && api.setMenu && api.setIconFull && api.setThemePath && api.setTitle;
      if (!ok) reason = "the tray library lacks the functions it needs";
    }
  }
  why = reason;
  return ok ? &api : nullptr;
}

void warnOnce(const std::string& why) {
  static std::once_flag once;
  std::call_once(once, [&] { std::fprintf(stderr, "quillo: no tray icon (%s)\n", why.c_str()); });
}

bool writePng(const RgbaImage& image, const std::string& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!pixbuf) return false;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* dst = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(dst + static_cast<std::size_t>(y) * stride,
                &image.pixels[static_cast<std::size_t>(y) * image.width * 4],
                static_cast<std::size_t>(image.width) * 4);
  bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

constexpr const char* kPlainName = "quillo-tray";
constexpr const char* kBadgedName = "quillo-tray-unread";

}  // namespace

struct Tray::Impl {
  const IndicatorApi* api = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string iconDir;
  TrayActions actions;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
    if (!iconDir.empty()) {
      g_remove((iconDir + "/" + kPlainName + ".png").c_str());
      g_remove((iconDir + "/" + kBadgedName + ".png").c_str());
      g_rmdir(iconDir.c_str());
    }
  }
};

namespace {

void addItem(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* fn = static_cast<std::function<void()>*>(data);
                     if (*fn) (*fn)();
                   }),
                   action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

}  // namespace

std::unique_ptr<Tray> Tray::create(const RgbaImage& plain, const RgbaImage& badgedIcon, TrayActions actions) {
  std::string why;
  const IndicatorApi* api = loadIndicatorApi(why);
  if (!api) {
    warnOnce(why);
    return nullptr;
  }
  if (!plain.valid() || !badgedIcon.valid()) {
    warnOnce("the program icon cannot be read");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->api = api;
  impl->actions = std::move(actions);

  // The indicator names its images by file name inside a folder of ours.
  gchar* dir = g_dir_make_tmp("quillo-tray-XXXXXX", nullptr);
  if (!dir) {
    warnOnce("no folder for the tray images");
    return nullptr;
  }
  impl->iconDir = dir;
  g_free(dir);
  if (!writePng(plain, impl->iconDir + "/" + kPlainName + ".png") ||
      !writePng(badgedIcon, impl->iconDir + "/" + kBadgedName + ".png")) {
    warnOnce("the tray images cannot be written");
    return nullptr;
  }

  impl->indicator = api->create("main", kPlainName, IndicatorApi::kCategoryCommunications);
  if (!impl->indicator) {
    warnOnce("the tray icon cannot be created");
    return nullptr;
  }
  api->setThemePath(impl->indicator, impl->iconDir.c_str());
  api->setIconFull(impl->indicator, kPlainName, "Quillo");
  api->setTitle(impl->indicator, tooltipFor(0).c_str());

  impl->menu = gtk_menu_new();
  g_object_ref_sink(impl->menu);
  addItem(impl->menu, "Show Quillo", &impl->actions.show);
  addItem(impl->menu, "Settings", &impl->actions.settings);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
  addItem(impl->menu, "Quit", &impl->actions.quit);
  gtk_widget_show_all(impl->menu);
  api->setMenu(impl->indicator, GTK_MENU(impl->menu));
  api->setStatus(impl->indicator, IndicatorApi::kStatusActive);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

void Tray::showImage(bool badgedImage) {
  impl_->api->setIconFull(impl_->indicator, badgedImage ? kBadgedName : kPlainName, "Quillo");
}

void Tray::setTooltip(const std::string& text) { impl_->api->setTitle(impl_->indicator, text.c_str()); }

WindowUnreadHost::WindowUnreadHost(std::function<GtkWindow*()> window, Tray* tray)
    : window_(std::move(window)), tray_(tray) {}

bool WindowUnreadHost::windowExists() { return window_ && window_() != nullptr; }
bool WindowUnreadHost::trayExists() { return tray_ != nullptr; }
void WindowUnreadHost::showTrayImage(bool badgedImage) {
  if (tray_) tray_->showImage(badgedImage);
}
void WindowUnreadHost::setTrayTooltip(const std::string& text) {
  if (tray_) tray_->setTooltip(text);
}
std::optional<bool> WindowUnreadHost::windowHasFocus() {
  GtkWindow* w = window_ ? window_() : nullptr;
  if (!w) return std::nullopt;
  return gtk_window_is_active(w) && gtk_widget_get_visible(GTK_WIDGET(w));
}
void WindowUnreadHost::requestAttention() {
  GtkWindow* w = window_ ? window_() : nullptr;
  if (w) gtk_window_set_urgency_hint(w, TRUE);
}

}  // namespace quillo::tray
