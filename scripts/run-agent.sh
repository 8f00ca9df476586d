#!/usr/bin/env bash
# Installs what is missing, builds the programs that the installation home
# holds (not the tests), lays out the home under the checkout (home/, or the
# directory KTHOME names) from the default installation in install/home, and
# starts the agent there.  It ends with the line that gives a shell the home:
# every program finds its home through KTHOME.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
home=${KTHOME:-$top/home}

"$top/scripts/install-deps.sh"
mapfile -t targets < <("$top/scripts/layout-home.sh" --targets)
"$top/scripts/build.sh" normal "${targets[@]}"

home=$("$top/scripts/layout-home.sh" "$top/build" "$home")
export KTHOME=$home
"$home/bin/ktpmgr" startup
echo "The agent runs in $home:"
"$home/bin/ktpmgr" status
echo "Give a shell the agent's home with:"
printf 'export KTHOME=%q\n' "$home"
