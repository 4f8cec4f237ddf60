#pragma once
// Package sources stay on https once they start there: a redirect down to plain
// http would let anyone on the path swap the package.

#include "internal/httpclient/httpclient.h"

namespace corvane::server {

// `o` with a redirect check that refuses a hop from https to http (before the
// check `o` already had).
httpclient::Options refuseDowngradeRedirects(httpclient::Options o);

}  // namespace corvane::server
