// The shell's rules that need no window, kept GTK-free so that they are tested
// on their own: addresses and navigation, the content policy, the access
// list, the scripts run in the page, and the window's records.
#pragma once

#include "app/access_list.h"
#include "app/addresses.h"
#include "app/content_policy.h"
#include "app/page_scripts.h"
#include "app/window_state.h"
