#!/bin/sh
# Starts the Ketterow process manager of this installation (the boot link
# made by "ktpmgr install" names this script).
KTHOME='@KTHOME@'
export KTHOME
exec "$KTHOME/bin/ktpmgr" startup
