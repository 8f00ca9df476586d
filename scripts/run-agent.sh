#!/usr/bin/env bash
# Installs what is missing, builds, lays out the installation home under
# the checkout (home/, or the directory KTHOME names) from the default
# installation in install/home, and starts the agent there.
#
# Afterwards:  KTHOME=<home> <home>/bin/ktpmgr status
#              KTHOME=<home> <home>/bin/ktpmgr shutdown
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
home=${KTHOME:-$top/home}

"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" normal

home=$("$top/scripts/layout-home.sh" "$top/build" "$home")
export KTHOME=$home
"$home/bin/ktpmgr" startup
echo "The agent runs in $home:"
"$home/bin/ktpmgr" status
