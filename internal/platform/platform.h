#pragma once
// What differs between Windows and this machine, one header per facility.

#include "internal/platform/child_jobs.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/folder_lock.h"
#include "internal/platform/fsops.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/net.h"
#include "internal/platform/path_compare.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/scratch_file.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/sysprog.h"
#include "internal/platform/thread.h"
#include "internal/platform/volume.h"
