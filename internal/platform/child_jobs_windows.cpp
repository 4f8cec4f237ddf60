#include <windows.h>

#include "internal/platform/child_jobs.h"

namespace corvane::platform {

bool EndChildrenWithThisProcess() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) ||
      !AssignProcessToJobObject(job, GetCurrentProcess())) {
    CloseHandle(job);
    return false;
  }
  // The handle stays open for the life of the process: the system closes it when
  // the process ends, however it ends, and that ends the programs of the job.
  return true;
}

}  // namespace corvane::platform
