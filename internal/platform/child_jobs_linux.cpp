#include "internal/platform/child_jobs.h"

namespace corvane::platform {

// Each program gets its parent-death signal as RunProgram starts it.
bool EndChildrenWithThisProcess() { return true; }

}  // namespace corvane::platform
