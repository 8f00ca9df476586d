#!/usr/bin/env bash
# Installs what is missing, builds, lays out the default installation home
# under the checkout (home/) and starts the agent there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
home=${KTHOME:-$top/home}

"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" normal

mkdir -p "$home"/{bin,config,etc,db,logs,trace,tmp,dump}
export KTHOME=$home

if [ -x "$top/build/base/processmanager/ktpmgr" ]; then
  cp -f "$top"/build/base/processmanager/ktpmgr "$home/bin/"
  exec "$home/bin/ktpmgr" startup
fi
echo "The base library is built ($top/build/base/library/core/libkt.so)."
echo "The process manager is not part of this build yet; once it is, this command runs:"
echo "  KTHOME=$home $home/bin/ktpmgr startup"
