#!/usr/bin/env bash
# Installs the wizard's programs and data on this host: lays out the
# installation folder and records it, with the host facts the wizard asks
# for, in the platform registry (RVX_REGISTRY_DIR moves the store, as for
# every program of the project).
#
#   scripts/install.sh [BUILD_FOLDER] [INSTALL_FOLDER]
#
# BUILD_FOLDER defaults to build/ of the tree, INSTALL_FOLDER to
# $RVX_INSTALL_DIR or /opt/ravlen/kiv. Data files: the rule file and the
# registry key files as the build makes them (BUILD_FOLDER/apps/kivapp/data),
# then any further files of data/install of the tree, such as the drivers
# cabinet ravlen_drivers.cab, which this project does not build.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
dest="${2:-${RVX_INSTALL_DIR:-/opt/ravlen/kiv}}"
case "$dest" in
  /*) ;;
  *) echo "install.sh: the installation folder must be an absolute path" >&2; exit 2 ;;
esac

mkdir -p "$dest" "$dest/data-NT" "$dest/data-2K"
chmod 0755 "$dest"

# Programs: ferry and peeler are required; the others join when built.
for prog in ferry peeler; do
  src="$build/apps/$prog/$prog"
  [ -x "$src" ] || { echo "install.sh: $src is missing; build first" >&2; exit 1; }
  install -m 0755 "$src" "$dest/$prog"
done
for prog in kivformat kivdecrypt rvxdiskfs rvxsource kivapp; do
  src="$(find "$build/apps" -maxdepth 2 -type f -name "$prog" -perm -u+x 2>/dev/null | head -n 1)"
  if [ -n "$src" ]; then install -m 0755 "$src" "$dest/$prog"; fi
done
tarprog="$(command -v tar)" || { echo "install.sh: tar is missing" >&2; exit 1; }
ln -sf "$tarprog" "$dest/tar"
cabprog="$(command -v cabextract)" || { echo "install.sh: cabextract is missing" >&2; exit 1; }
# The wizard checks for and starts its helpers by their Windows names; the
# engine maps each name to the host program, and these links let the
# checks find them in the installation folder.
mkdir -p "$dest/gnu"
ln -sf "$dest/ferry" "$dest/ferry.exe"
ln -sf "$dest/peeler" "$dest/peeler.exe"
ln -sf "$dest/tar" "$dest/gnu/tar-1.12.msdos.exe"
ln -sf "$cabprog" "$dest/extract.exe"

# Data: the rule file at the top, key files where the key lists name them
# (hives made from apps/kivapp/data/keys by the build), then any further
# files of data/install.
[ -f "$build/apps/kivapp/data/RegReconfigurationData.xml" ] ||
  { echo "install.sh: $build/apps/kivapp/data is missing; build first" >&2; exit 1; }
for data in "$build/apps/kivapp/data" "$top/data/install"; do
  [ -d "$data" ] || continue
  (cd "$data" && find . -type f -print0) | while IFS= read -r -d '' f; do
    install -D -m 0644 "$data/$f" "$dest/${f#./}"
  done
done

reg="$build/apps/rvxreg/rvxreg"
[ -x "$reg" ] || { echo "install.sh: $reg is missing; build first" >&2; exit 1; }
"$reg" set HKLM 'SOFTWARE\Ravlen, Inc.\Ravlen Kiv Divevuvod' InstallPath "$dest/"
# What the wizard checks of its host: Windows XP's version, and the script
# engine's version 5.6 (as the file version of its library).
"$reg" set HKLM 'SOFTWARE\Microsoft\Windows NT\CurrentVersion' CurrentVersion "5.1"
"$reg" set HKLM 'SOFTWARE\Microsoft\Windows Script\Settings' Version "5.6.0.8820"
echo "installed in $dest"
