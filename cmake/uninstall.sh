#!/usr/bin/env bash
# Removes what `cmake --install` put in place from a build, as the build's install
# manifest lists it, whatever characters the paths hold but a line feed, and then the
# program's own folder, where that is left empty. Folders that other programs share
# (bin, share/man/man1, the prefix) stay.
#
# Usage: uninstall.sh BUILD-DIR OWN-FOLDER
# OWN-FOLDER is the program's own folder under the prefix (share/doc/person), or empty.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD-DIR OWN-FOLDER" >&2; exit 2; }
manifest=$1/install_manifest.txt own=$2
[ -e "$manifest" ] || { echo "$0: nothing was installed from this build (no $manifest)" >&2; exit 1; }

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
  rm -f -- "$file"
  echo "removed $file"
  if [ -n "$own" ] && [ "${file%/"$own"/*}" != "$file" ]; then
    folder=${file%/*}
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
