#pragma once
// The shared vocabulary of every component: errors, contexts, locks, JSON, times,
// text helpers, files and the logger.

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
