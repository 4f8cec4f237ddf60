#!/usr/bin/env bash
# Boost.JSON's parser is driven only by core::json's Feeder (json.cpp,
# json_handler.h): a reader that fed the parser itself could hand it a piece that
# begins inside a character, which Boost 1.81 does not survive. Lists any other
# product source that names the parser's own entry points, and fails if there is one.
# Usage: json_readers_check.sh <source root>
set -euo pipefail
root=$1
pattern='write_some|stream_parser|basic_parser|boost::json::parse\(|bj::parse\(|json::parser\b|boost/json/(parse|parser|stream_parser|basic_parser|basic_parser_impl)\.hpp|boost/json\.hpp'
hits=$(grep -rnE "$pattern" "$root/internal" "$root/cmd" --include='*.cpp' --include='*.h' |
  grep -vE '_test\.cpp:|_testing\.h:|_testutil\.h:|/testutil\.(h|cpp):|^[^:]*/internal/core/json(\.cpp|_handler\.h):' || true)
if [ -n "$hits" ]; then
  echo "JSON read past core::json's Feeder (use Parse, Decode, DecodeInto, ParseInto or a Feeder):" >&2
  echo "$hits" >&2
  exit 1
fi
