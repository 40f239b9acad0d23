#!/usr/bin/env bash
# Removes what the last `cmake --install` of a build put in place, where it put it: the
# files that the build's install manifest lists, whatever characters their paths hold
# but a line feed, under the DESTDIR that the install used (install_destdir.txt, beside
# the manifest: that DESTDIR as it was given, then as a full path); then the program's
# own folder, where that is left empty. Folders that other programs share (bin,
# share/man/man1, the prefix) stay.
#
# Usage: [DESTDIR=DIR] uninstall.sh BUILD-DIR OWN-FOLDER
# OWN-FOLDER is the program's own folder under the prefix (share/doc/person), or empty.
# A DESTDIR, where one is given, must be the install's, as it was given or as a full
# path; any other removes nothing.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD-DIR OWN-FOLDER" >&2; exit 2; }
manifest=$1/install_manifest.txt record=$1/install_destdir.txt own=$2
[ -e "$manifest" ] || { echo "$0: nothing was installed from this build (no $manifest)" >&2; exit 1; }

installed="" root=""
if [ -e "$record" ]; then
  { IFS= read -r installed && IFS= read -r root; } <"$record" || true
fi
# Whether a DESTDIR names the install's: in the same words, or as the same full path.
names_installs() {
  [ "$1" = "$installed" ] || { [ "${1#/}" != "$1" ] && [ "$(realpath -m -- "$1")" = "$root" ]; }
}
given=${DESTDIR:-}
if [ -n "$given" ] && ! names_installs "$given"; then
  echo "$0: the last install used DESTDIR='$installed', not '$given': nothing removed" >&2
  exit 1
fi

# Each entry is an absolute path, one a line; CMake writes a semicolon in one as a line
# feed, so a line that does not begin with / goes on with the entry before it.
files=()
while IFS= read -r line || [ -n "$line" ]; do
  if [ "${line#/}" = "$line" ] && [ ${#files[@]} -gt 0 ]; then
    files[-1]+=";$line"
  elif [ -n "$line" ]; then
    files+=("$line")
  fi
done <"$manifest"

folder=""
for file in "${files[@]}"; do
  rm -f -- "$root$file"
  echo "removed $root$file"
  if [ -n "$own" ] && [ "${file%/"$own"/*}" != "$file" ]; then
    folder=$root${file%/*}
  fi
done
if [ -n "$folder" ] && [ -d "$folder" ]; then
  rmdir --ignore-fail-on-non-empty -- "$folder"
  if [ -d "$folder" ]; then
    echo "kept $folder, which holds other files"
  else
    echo "removed $folder"
  fi
fi
