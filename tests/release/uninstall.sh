#!/usr/bin/env bash
# Checks the uninstall of a Linux release build (BUILD-DIR):
#  - after an install into a prefix of awkward characters and a pack (which installs
#    into a stage of its own), it leaves nothing but the folders that other programs
#    share;
#  - after a live install and a staged one (DESTDIR) into the same prefix, an uninstall
#    given another DESTDIR removes nothing and fails; one given the install's, and a
#    plain one, remove the staged files and never the live ones.
# The build's record of its last install is put back as it was.
# Usage: uninstall.sh BUILD-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 1 ] || { echo "usage: $0 BUILD-DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir "$work/records"
cp -p "$build"/install_*.txt "$work/records/" 2>/dev/null
# shellcheck disable=SC2016 # expanded at the exit
at_exit='rm -f "$build"/install_*.txt; cp -p "$work"/records/* "$build/" 2>/dev/null'

files() { (cd "$1" 2>/dev/null && find . -type f | LC_ALL=C sort | tr '\n' ' '); }
uninstall() { cmake --build "$build" --target uninstall >"$work/log" 2>&1; }

prefix="$work/a prefix; with 'quotes' and \$dollars"
quietly cmake --install "$build" --prefix "$prefix"
quietly cmake --build "$build" --target archive
uninstall || { cat "$work/log"; fail "the uninstall after an install and a pack"; }
left=$(cd "$prefix" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
want "the uninstall left" "$left" "./bin ./share ./share/doc ./share/man ./share/man/man1 "
judged "an install and a pack, then the uninstall: nothing left but $left"

cd "$work" || fail "cd $work"
live=$work/live
quietly cmake --install "$build" --prefix "$live"
installed=$(files "$live")
[ -n "$installed" ] || fail "the install put no file in place"
stage() { quietly env DESTDIR=stage cmake --install "$build" --prefix "$live"; }
stage
want "the staged install put" "$(files "stage$live")" "$installed"
judged "a staged install: $installed"

if DESTDIR=elsewhere uninstall; then
  fail "an uninstall given another DESTDIR than the install's did not fail: $(cat "$work/log")"
fi
grep -q "the last install used DESTDIR='stage', not 'elsewhere': nothing removed" "$work/log" ||
  fail "an uninstall given another DESTDIR did not say why it refused: $(cat "$work/log")"
want "an uninstall given another DESTDIR left, staged," "$(files "stage$live")" "$installed"
want "and live" "$(files "$live")" "$installed"
judged "an uninstall given another DESTDIR: refused, nothing removed"

for given in "stage" "$work/stage" ""; do
  DESTDIR=$given uninstall || { cat "$work/log"; fail "the uninstall with DESTDIR='$given'"; }
  context="an uninstall with DESTDIR='$given' after a staged install: "
  want "it left, staged," "$(files "stage$live")" ""
  want "and live" "$(files "$live")" "$installed"
  judged "an uninstall with DESTDIR='$given' after a staged install: the staged files gone, the live ones kept"
  stage
done
