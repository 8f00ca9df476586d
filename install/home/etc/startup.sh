#!/bin/sh
# Starts the Ketterow process manager of this installation (the boot link
# made by "ktpmgr install" names this script).  With the argument "restart"
# a process manager that runs is shut down first.
KTHOME='@KTHOME@'
export KTHOME
if [ "${1:-}" = restart ] && "$KTHOME/bin/ktpmgr" status >/dev/null 2>&1; then
  "$KTHOME/bin/ktpmgr" shutdown || exit 1
fi
exec "$KTHOME/bin/ktpmgr" startup
