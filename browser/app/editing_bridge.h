// The editing tools' methods on the main page's bridge.
#pragma once

#include "browser/editing_tools.h"
#include "suite/webview/webview.h"

namespace tess::browser {

// Adds get_custom_pois, get_location_autocomplete, search_downloaded_pois,
// paint_location, paint_keywords, get_keyword_autocomplete, delete_images,
// save_all_fields and save_image_edits. The painters and the Trashcan take the
// page's folder generation last: a selection made in another folder load is
// refused, never applied to this one.
void add_editing_methods(webview::Bridge& bridge, EditingTools& tools);

}  // namespace tess::browser
