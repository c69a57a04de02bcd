// What the web view needs for files and voice messages on the desktop: a file
// the page downloads lands in the user's download folder under a name that
// never overwrites another file, and the page's own microphone requests (voice
// messages) are allowed while camera and screen requests are not (calls are
// not offered on this platform).
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quillo::app {

// Connects the download and media handling. Call right after the view is
// made, before other "permission-request" handlers: it answers media requests
// itself and leaves every other request to the handlers after it.
void enableFilesAndVoice(WebKitWebContext* context, WebKitWebView* view);

}  // namespace quillo::app
