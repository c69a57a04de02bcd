// The web view: its data folders, the custom scheme, the script placed in every
// document, its settings, and its navigation, permission and load handling.
#include <cstdio>
#include <filesystem>

#include "app/page_transport.h"
#include "app/startup_trace.h"
#include "app/web_view_media.h"

namespace quillo::shell {

// Builds the one web context and view, in this order: the data folders, the extension hook, the
// scheme, automation, the injected script and message handler, the settings, then the view and all
// its signal handlers. It stores them in context_ and view_.
void Shell::buildView() {
  // Data and cache live under the XDG user data and cache folders, in <appId>/webview, so each
  // application id has its own cookies, storage and cache.
  const auto dataDir = std::filesystem::path(g_get_user_data_dir()) / options_.appId / "webview";
  const auto cacheDir = std::filesystem::path(g_get_user_cache_dir()) / options_.appId / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so the local one is dropped here.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The web-process extension (extension_protocol.h), from the program's own
  // installation only; without it the page calls through the message handler
  // and the scheme.
  g_signal_connect(context_, "initialize-web-extensions", callback(+[](WebKitWebContext* context, gpointer) {
                     app::startupMark("web process launching");
                     // When installedModuleDirectory yields nothing, no extension directory is set
                     // and no extension loads.
                     if (const auto directory = extension::installedModuleDirectory()) {
                       webkit_web_context_set_web_extensions_directory(context, directory->c_str());
                       // The extension receives the origin as a one-string tuple, "(s)"; the
                       // floating variant is consumed by this call.
                       webkit_web_context_set_web_extensions_initialization_user_data(
                           context, g_variant_new("(s)", std::string(kOrigin).c_str()));
                     }
                   }),
                   nullptr);
  // serveScheme gets this Shell as its user data with no destroy function, so the Shell has to
  // outlive the context.
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &serveScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marked secure so pages on the scheme count as a secure context, and CORS-enabled so
  // cross-origin requests to it are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Quillo");
                       guint64 major = 0, minor = 0, micro = 0;
                       // Parses "major.minor.micro"; parts that are missing stay 0, so "2.5"
                       // reports version 2.5.0.
                       std::sscanf(self->options_.version.c_str(), "%lu.%lu.%lu", &major, &minor, &micro);
                       webkit_application_info_set_version(info, major, minor, micro);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The session drives the existing view instead of creating a new one.
                       g_signal_connect(session, "create-web-view",
                                        callback(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<Shell*>(d)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The globals script comes first so its values exist before the bridge script runs; the bridge
  // is given the transport's caller token.
  const std::string injected =
      globalsScript(options_.serverOrigin, "linux", options_.version) + "\n" + bridgeScript(transport_->callerToken);
  // Top frame only, at document start, before any of the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(injected.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The handler name "quillo" must match the detail in the signal name below; the null world name
  // means the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillo", nullptr);
  // Receives transport_ as a raw pointer, so the transport has to live as long as the content
  // manager.
  g_signal_connect(content, "script-message-with-reply-received::quillo", G_CALLBACK(&Transport::onMessage),
                   transport_.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A chat keeps running while the window is hidden in the tray: its timers
  // (the bridge's send and receive loops) must not be slowed to a crawl.
  {
    // Features are looked up by identifier; when this WebKit has no such feature, nothing changes.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
  }
  // Console output from the page goes to stdout only when QUILLO_CONSOLE is set.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("QUILLO_CONSOLE") != nullptr);
  // Without a GPU, compositing means Mesa's software GL (llvmpipe): an added
  // message then takes longer to reach the screen, costs about a third more
  // CPU, and the web process holds 140 MiB or more beyond what painting the
  // page straight into the window's buffer needs. With a GPU, WebKit's own
  // choice stands. (README: "Drawing without a GPU".)
  if (options_.softwareGraphics) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    app::startupMark("no GPU: drawing without compositing");
  }

  // The automation flag must match set_automation_allowed above, so the view can be driven by the
  // session.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the settings and content manager, so the local ones are
  // dropped.
  g_object_unref(settings);
  g_object_unref(content);
  app::startupMark("view built");
  // Messages sent by the web-process extension go to the transport.
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&Transport::onUserMessage), transport_.get());
  // Downloads and the microphone; first, so it answers media requests itself.
  quillo::app::enableFilesAndVoice(context_, view_);

  g_signal_connect(
      view_, "decide-policy",
      callback(
          +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
            // For responses, FALSE leaves the decision to WebKit's default.
            if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string target = uri ? uri : "";
            // A missing URI is judged as an empty string; new-window actions and ordinary
            // navigations use separate rules.
            const Navigation verdict = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? decideNewWindow(target)
                                                                                             : decideNavigation(target);
            if (verdict == Navigation::Allow) {
              webkit_policy_decision_use(decision);
              return TRUE;
            }
            // Everything not allowed is blocked in the view, whether or not it is opened outside.
            webkit_policy_decision_ignore(decision);
            if (verdict == Navigation::OpenExternally) {
              // Hands the link to the desktop's default handler for its scheme, with no callback
              // or error check.
              g_app_info_launch_default_for_uri_async(target.c_str(), nullptr, nullptr, nullptr, nullptr);
            }
            // TRUE in both branches marks the decision as taken here.
            return TRUE;
          }),
      this);
  // window.open and links with a target: never a new view.
  g_signal_connect(view_, "create",
                   callback(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // Only targets judged OpenExternally leave the program; any other target is
                     // dropped.
                     if (uri && decideNewWindow(uri) == Navigation::OpenExternally) {
                       g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
                     }
                     // Returning null means no second view is ever created.
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     if (event == WEBKIT_LOAD_STARTED) {
                       app::startupMark("page load started");
                       // The page is not ready again until the next WEBKIT_LOAD_FINISHED.
                       self->pageReady_ = false;
                       // Counts documents: each load start increments the generation.
                       self->generation_.fetch_add(1);
                       self->transport_->documentChanged();
                       // Clearing the stored maximized state makes the next handleResize send the
                       // maximized class again to the new document.
                       self->lastMaximized_.reset();
                       for (auto& f : self->loadStarted_) f();
                     } else if (event == WEBKIT_LOAD_COMMITTED) {
                       app::startupMark("page committed");
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       app::startupMark("page loaded");
                       // handleResize runs only after pageReady_ is set, so the finished page
                       // receives the current maximized state.
                       self->pageReady_ = true;
                       self->handleResize();
                       for (auto& f : self->loaded_) f();
                     }
                   }),
                   this);
  g_signal_connect(view_, "permission-request",
                   callback(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                     auto* self = static_cast<Shell*>(data);
                     // Notification requests are allowed only when access_ grants the permission;
                     // all others that reach this handler are denied. Media requests stop at the
                     // handler connected earlier.
                     if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
                         self->access_.grants("notification:request-permission")) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   this);
  // Remembers the last press (button, root position, time), which "window:start-dragging" needs to
  // begin a move.
  g_signal_connect(view_, "button-press-event", callback(+[](GtkWidget*, GdkEventButton* event, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     self->lastButton_ = event->button;
                     self->lastRootX_ = static_cast<gint>(event->x_root);
                     self->lastRootY_ = static_cast<gint>(event->y_root);
                     self->lastPressTime_ = event->time;
                     // FALSE lets the click reach the page as usual.
                     return FALSE;
                   }),
                   this);
  // Ends the program with status 0.
  g_signal_connect(view_, "close", callback(+[](WebKitWebView*, gpointer data) {
                     // Only an automation session closes the view.
                     static_cast<Shell*>(data)->quit(0);
                   }),
                   this);
}

}  // namespace quillo::shell
