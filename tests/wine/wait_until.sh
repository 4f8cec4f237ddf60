# Sourced by the wine test scripts: wait_until WHAT COMMAND... polls the command every
# 0.2 s until it succeeds, and fails (the script's own fail) naming WHAT past limit_s.
wait_until() {
  local what=$1
  shift
  local end=$((SECONDS + limit_s))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}
