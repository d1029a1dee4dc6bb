#include "repair/late_stages.h"

namespace tess::repair {

std::shared_ptr<LateStages> built_late_stages() { return nullptr; }

}  // namespace tess::repair
