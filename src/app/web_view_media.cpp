/*
 * Sets up downloads and microphone access for the web view. Each download that starts on the
 * context gets its three handlers. Deciding the destination reserves a file name in the download
 * folder and stores the path on the download object. The failure handler deletes that reserved
 * file, and the finish handler only reports it. Media permission requests are decided here by
 * allowsCapture and reported as handled. Any other kind of request gets FALSE, so the view's later
 * "permission-request" handlers see it. With QUILLO_TRACE set, each step prints a line on stderr.
 */
#include "app/web_view_media.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/capture_policy.h"
#include "app/downloads.h"

namespace quillo::app {
namespace {

// Object-data key under which each download keeps its reserved path; the stored string is freed
// with g_free when the download object goes away.
constexpr const char* kReservedKey = "quillo-reserved-path";

// Looked up on each call, unlike startupMark, which reads QUILLO_TRACE once and caches the result.
bool tracing() { return g_getenv("QUILLO_TRACE") != nullptr; }

gboolean onDecideDestination(WebKitDownload* download, const gchar* suggested, gpointer) {
  // The XDG download folder is passed with the home folder, for downloadFolder to choose from;
  // when it yields no folder, or reserveDownload yields no path, the download is cancelled.
  const auto folder = downloadFolder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
  // A null suggested name is passed on as an empty string.
  const auto path = folder ? reserveDownload(*folder, suggested ? suggested : "") : std::nullopt;
  if (!path) {
    if (tracing()) std::fprintf(stderr, "download: no place to save\n");
    webkit_download_cancel(download);
    return TRUE;
  }
  // Stored before the destination is set, so the "failed" handler can find and delete the reserved
  // file.
  g_object_set_data_full(G_OBJECT(download), kReservedKey, g_strdup(path->c_str()), g_free);
  // When the path cannot be made into a file URI, the plain path is given as the destination
  // instead.
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  // The reserved (empty) file is ours: writing over it is intended.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri ? uri : path->c_str());
  g_free(uri);
  return TRUE;
}

void onFailed(WebKitDownload* download, GError* error, gpointer) {
  if (const auto* path = static_cast<const gchar*>(g_object_get_data(G_OBJECT(download), kReservedKey))) {
    // Removes the reserved placeholder, so a failed download leaves no empty file behind.
    g_unlink(path);
    if (tracing()) std::fprintf(stderr, "download: failed %s: %s\n", path, error ? error->message : "");
  }
}

void onFinished(WebKitDownload* download, gpointer) {
  // "finished" follows "failed" too; only a completed download has its file.
  if (!tracing()) return;
  const auto* path = static_cast<const gchar*>(g_object_get_data(G_OBJECT(download), kReservedKey));
  // The existence check keeps a download that failed, whose file was just deleted, from being
  // reported as saved.
  if (path && g_file_test(path, G_FILE_TEST_EXISTS)) std::fprintf(stderr, "download: saved %s\n", path);
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(onFinished), nullptr);
}

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // FALSE lets the request go on to the handlers connected after this one, such as the shell's
  // notification handler.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool audio = webkit_user_media_permission_is_for_audio_device(media);
  const bool video = webkit_user_media_permission_is_for_video_device(media);
  const bool display = webkit_user_media_permission_is_for_display_device(media);
  if (allowsCapture(audio, video, display)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  if (tracing()) std::fprintf(stderr, "media request: audio=%d video=%d display=%d\n", audio, video, display);
  return TRUE;
}

}  // namespace

void enableFilesAndVoice(WebKitWebContext* context, WebKitWebView* view) {
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_media(settings, TRUE);
  // Only when this variable is set are mock capture devices switched on, with their permission
  // prompt enabled.
  if (g_getenv("QUILLO_TEST_MOCK_CAPTURE")) {
    // Tests have no sound card: WebKit's stand-in devices, still asking the
    // permission decision below as a real device would.
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) == "MockCaptureDevicesPromptEnabled") {
        webkit_settings_set_feature_enabled(settings, feature, TRUE);
      }
    }
    webkit_feature_list_unref(features);
  }
  // Must be connected before the shell's own "permission-request" handler, so media requests are
  // answered here and stop at this handler's TRUE.
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
}

}  // namespace quillo::app
