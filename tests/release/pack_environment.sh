#!/usr/bin/env bash
# Checks that a release build's archive (BUILD-DIR) is the same bytes whatever install
# settings the caller's environment holds: DESTDIR, under which nothing may be written,
# and CMAKE_INSTALL_MODE, which would pack links to the build tree.
# Usage: pack_environment.sh BUILD-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 1 ] || { echo "usage: $0 BUILD-DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)

# pack [SETTING]: packs with the setting in the environment.
pack() {
  env "$@" cmake --build "$build" --target archive >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "packing${1:+ with $1}"; }
}
pack
archive=$(find "$build" -maxdepth 1 -name 'person-*.tar.gz' -o -maxdepth 1 -name 'person-*.zip')
[ -n "$archive" ] || fail "the pack made no archive in $build"
cp "$archive" "$work/plain"
for setting in "DESTDIR=$work/destdir" CMAKE_INSTALL_MODE=ABS_SYMLINK CMAKE_INSTALL_MODE=REL_SYMLINK; do
  pack "$setting"
  cmp "$work/plain" "$archive" || fail "the archive packed with $setting differs from a plain pack's"
  [ ! -e "$work/destdir" ] ||
    fail "the pack with $setting wrote under the DESTDIR: $(find "$work/destdir" | head -n 3)"
  echo "ok   packed with $setting: the same bytes as a plain pack, nothing written elsewhere"
done
