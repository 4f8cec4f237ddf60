#pragma once
// The shared vocabulary of every component: errors, contexts, locks, JSON, times,
// text helpers, files and the logger. Headers include the one they use instead.

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/openssl_error.h"
#include "internal/core/reader.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
