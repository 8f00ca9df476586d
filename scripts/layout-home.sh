#!/usr/bin/env bash
# Lays out an installation home from the default installation kept in the
# repository (install/home) and the programs of a build directory.
#
#   scripts/layout-home.sh <build dir> <home> [comms port]
#   scripts/layout-home.sh --targets     (the build targets of the programs it installs)
#
# Directories get the modes of the installation (trace, temporary, database,
# log and dump directories 0700); configuration files that already exist in
# the home are kept, the programs in bin/ are replaced by the built ones.
# A comms port, when given, is written into the home's configure.cfg.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The programs of an installation, as paths in a build directory.
programs=(base/processmanager/ktpmgr base/processmanager/cmgr/ktcmgr ketterow/crushbox/crushbox ketterow/listener/ktlistener
          ketterow/wexserver/wexserver ketterow/ndmpagent/ndmpagent ketterow/cli/ketterow ketterow/estimator/ktestimator vorn/vorn_reader
          vorn/vorn_writer ketterow/wexserver/wexhistcheck base/configurator/motif/ktconfigurator
          ketterow/installcheck/ktinstallcheck)
# The configuration package tools.
tools=(ketterow/packager/ktconfigpackager grakbase/basefiles/packagingutils/ktconfigreplicator
       base/packagingutils/ktconfigupdate base/packagingutils/qbsetstanza
       grakbase/basefiles/packagingutils/kthostid grakbase/basefiles/packagingutils/ktpassword)
if [ "${1:-}" = --targets ]; then
  for p in "${programs[@]}" "${tools[@]}"; do
    basename "$p"
  done
  exit 0
fi

build=${1:?usage: layout-home.sh <build dir> <home> [comms port]}
home=${2:?usage: layout-home.sh <build dir> <home> [comms port]}
port=${3:-}
src=$top/install/home

mkdir -p "$home"
home=$(cd "$home" && pwd)
for d in bin etc locale; do
  mkdir -p "$home/$d"
  chmod 0755 "$home/$d"
done
for d in config db logs trace tmp dump gui gui/CachedPits help pit; do
  mkdir -p "$home/$d"
  chmod 0700 "$home/$d"
done

# Configuration: the defaults, without touching files already there.
for f in "$src"/config/*.cfg; do
  dest=$home/config/$(basename "$f")
  if [ ! -e "$dest" ]; then
    install -m 0600 "$f" "$dest"
  fi
done
if [ -n "$port" ]; then
  sed -i "s/^Comms TcpPort=.*/Comms TcpPort=$port/" "$home/config/configure.cfg"
fi

# The exclusion lists, without touching lists already there.
for f in "$src"/etc/*.txt; do
  dest=$home/etc/$(basename "$f")
  if [ ! -e "$dest" ]; then
    install -m 0644 "$f" "$dest"
  fi
done

# The release name of the installation (first line).
install -m 0644 "$src/RELEASEDEF" "$home/RELEASEDEF"

# The arrow pictures of the configurator's controls.
mkdir -p "$home/gui/bmps"
chmod 0700 "$home/gui/bmps"
for f in "$src"/gui/bmps/*.bmp; do
  install -m 0644 "$f" "$home/gui/bmps/$(basename "$f")"
done

# The locale catalogue.
cp -R "$src/locale/." "$home/locale/"

# The start script named by the boot link.
sed "s|@KTHOME@|$home|" "$src/etc/startup.sh" >"$home/etc/startup.sh.new"
chmod 0755 "$home/etc/startup.sh.new"
mv -f "$home/etc/startup.sh.new" "$home/etc/startup.sh"

# The programs: copies (the IPC keys of an installation come from its own ktpmgr file).
for p in "${programs[@]}"; do
  if [ -x "$build/$p" ]; then
    install -m 0755 "$build/$p" "$home/bin/$(basename "$p").new"
    mv -f "$home/bin/$(basename "$p").new" "$home/bin/$(basename "$p")"
  fi
done
# The configuration package tools.
for p in "${tools[@]}"; do
  if [ -x "$build/$p" ]; then
    install -m 0755 "$build/$p" "$home/bin/$(basename "$p").new"
    mv -f "$home/bin/$(basename "$p").new" "$home/bin/$(basename "$p")"
  fi
done
for p in ktpmgr ktcmgr; do
  if [ ! -x "$home/bin/$p" ]; then
    echo "layout-home.sh: $build does not hold $p; build it first" >&2
    exit 1
  fi
done
echo "$home"
