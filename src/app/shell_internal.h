// Pieces shared by the shell's own files (shell*.cpp, page_transport.cpp,
// custom_scheme.cpp, web_view.cpp, window.cpp); not for other components.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace quillo::shell {

// Main-thread queue: tasks from any thread run on the main loop in the order
// they were posted.
struct Shell::MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  Shell* shell = nullptr;  // cleared when the shell goes away

  static gboolean drain(gpointer data) {
    auto self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex);
      batch.swap(self->tasks);
      self->scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

  static void post(const std::shared_ptr<MainQueue>& queue, std::function<void()> task) {
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
    if (!queue->scheduled) {
      queue->scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(queue),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
  }
};

// A plain function (or capture-less lambda) as a GLib signal handler.
template <class F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// The body's bytes, handed to GLib without a copy.
template <class Container>
GBytes* takeBytes(Container body) {
  auto* holder = new Container(std::move(body));
  return g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<Container*>(p); }, holder);
}

// Answers a request of the custom scheme (with no-sniff and no-store headers
// and any `extra` ones); takes the bytes.
void respondBytes(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view contentType,
                  GBytes* bytes, const std::vector<std::pair<std::string, std::string>>& extra = {});
void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view contentType,
             std::string body, const std::vector<std::pair<std::string, std::string>>& extra = {});
// Reads a request body straight into a byte vector.
Bytes readAll(GInputStream* stream);
// The custom scheme's handler: the embedded files, and the command endpoint.
void serveScheme(WebKitURISchemeRequest* request, gpointer data);

}  // namespace quillo::shell
