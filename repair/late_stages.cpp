/*
 * Forwards to make_late_stages, so each call builds a new object.
 */
#include "repair/late_stages.h"

#include "repair/late_stage_runs.h"

namespace tess::repair {

std::shared_ptr<LateStages> built_late_stages() { return make_late_stages(); }

}  // namespace tess::repair
