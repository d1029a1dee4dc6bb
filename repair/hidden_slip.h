// A slip of one component's DC told by what it does to the coding itself,
// where the picture's own edges hide its seam in a decode.
#pragma once

#include "repair/content_tests.h"

namespace tess::repair {

// True when the file's blocks show a slip's staircase on their own edges: in
// one component, the top edge of MCU row R right of some MCU m and that of
// row R + 1 left of it step by one level in most MCUs, read sample by sample
// in the component's own plane (no clipping, no colour conversion, no
// upsampling), while the two edges off the staircase do not, nor does any
// other component. A picture's edge a few rows inside a block row leaves the
// block edges flat; text on the block edge steps in its stems only, while
// the paper between them steps by the slip's level. Or, where the picture's
// own edge along row R's top hides the upper stretch, the lower stretch alone
// steps evenly from the row's left end to MCU m and no further, MCU m's left
// edge in row R steps by the same level, and row R's top changes its step by
// it right at m. Only scans without restart markers are judged (a marker ends
// a slip).
bool hidden_slip(ByteView jpeg, const DcLevels& dc, const ScanLayout& layout);

}  // namespace tess::repair
