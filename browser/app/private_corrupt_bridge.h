// The main page's bridge methods for private photos, the corrupt-image
// manager and the hand-off to the repair program.
#pragma once

#include "suite/webview/webview.h"

namespace tess::browser {

class GlimmerandApp;

void add_private_corrupt_methods(webview::Bridge& bridge, GlimmerandApp& app);

}  // namespace tess::browser
