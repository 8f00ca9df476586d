#!/usr/bin/env bash
# The agent as the README runs it: a home laid out from the repository's
# default installation, "ktpmgr startup", "ktpmgr status" and "ktpmgr
# shutdown", inside a private network namespace so that the fixed port
# 20033 of the default configuration is the namespace's own.
#
#   scripts/agent-smoke-test.sh <build dir>
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: agent-smoke-test.sh <build dir>}" && pwd)

if [ -z "${KT_SMOKE_IN_NAMESPACE:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "private network namespaces are not permitted here" >&2
    exit 1
  fi
  exec env KT_SMOKE_IN_NAMESPACE=1 unshare -rn "$0" "$@"
fi

ip link set lo up
home=$(mktemp -d /tmp/kt-smoke.XXXXXX)
trap 'KTHOME=$home "$home/bin/ktpmgr" kill >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
"$top/scripts/layout-home.sh" "$build" "$home" >/dev/null
export KTHOME=$home

"$home/bin/ktpmgr" startup
status=$("$home/bin/ktpmgr" status)
echo "$status"
[ "$status" = "Process manager is RUNNING" ]
pid=$(tr -d ' \n' <"$home/etc/ktpmgr.pid")
# The listener, a start-of-day program, listens on the Wex and NDMP ports
# once the start of day has reached it ("startup" returns before that).
for port in 10566 10000; do
  for _ in $(seq 300); do
    [ -n "$(ss -ltnH "sport = :$port")" ] && break
    sleep 0.1
  done
  if [ -z "$(ss -ltnH "sport = :$port")" ]; then
    echo "nothing listens on port $port" >&2
    exit 1
  fi
done
# The manager's segment, mode 600.
awk -v pid="$pid" 'NR > 1 && $5 == pid && $3 == 600 { found = 1 } END { exit !found }' /proc/sysvipc/shm

"$home/bin/ktpmgr" shutdown
if "$home/bin/ktpmgr" status; then
  echo "the process manager still runs after shutdown" >&2
  exit 1
fi
if awk -v pid="$pid" 'NR > 1 && $5 == pid { found = 1 } END { exit !found }' /proc/sysvipc/shm; then
  echo "the segment outlived the process manager" >&2
  exit 1
fi
echo "agent smoke test passed"
