#!/usr/bin/env bash
# Builds the sources (SOURCE-DIR) as a packager does, with CMake's own switches and no
# preset, and checks one thing:
#   switches        -DBUILD_TESTING=OFF is used and leaves the tests out, and a Release
#                   build keeps its symbols, for a debug package, until `cmake --install
#                   --strip` drops them
#   no-commit-time  in a copy of the sources with no git history and no archive's time,
#                   the configure says in one line that the release is not reproducible
#   own-flags       a RelWithDebInfo build keeps the flags that CXXFLAGS gives it: its
#                   program's debug information is in the DWARF 5 that they ask for
#
# Usage: packager.sh CHECK SOURCE-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 2 ] || { echo "usage: $0 CHECK SOURCE-DIR" >&2; exit 2; }
check=$1 source=$(cd "$2" && pwd)
unset SOURCE_DATE_EPOCH

case $check in
  switches)
    cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "the configure"; }
    if grep -q 'not used by the project' "$work/configure.log" || [ -e "$work/build/tests" ]; then
      cat "$work/configure.log"
      fail "BUILD_TESTING=OFF left a variable unused or the tests configured"
    fi
    quietly cmake --build "$work/build"
    quietly cmake --install "$work/build" --prefix "$work/stripped" --strip
    symbols() { readelf -S "$1" | grep -q '\.symtab'; }
    symbols "$work/build/src/main/person" || fail "a Release build strips its program"
    ! symbols "$work/stripped/bin/person" || fail "--strip leaves the symbols"
    echo "ok   BUILD_TESTING=OFF is used and leaves the tests out; Release keeps the symbols, --strip drops them"
    ;;
  no-commit-time)
    copy_sources "$source" "$work/plain"
    # What a clone holds, which only git archive fills in.
    # shellcheck disable=SC2016 # git's placeholder, not an expansion
    printf '%s\n' '$Format:%ct$' >"$work/plain/cmake/commit-time.txt"
    (cd "$work/plain" && cmake --preset program >"$work/configure.log" 2>&1) ||
      { cat "$work/configure.log"; fail "the configure"; }
    [ "$(grep -c 'not reproducible' "$work/configure.log")" -eq 1 ] ||
      { cat "$work/configure.log"; fail "the configure did not say once that the release is not reproducible"; }
    echo "ok   $(grep 'not reproducible' "$work/configure.log")"
    ;;
  own-flags)
    CXXFLAGS="-g -O2 -gdwarf-5" quietly cmake -S "$source" -B "$work/build" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
    quietly cmake --build "$work/build"
    versions=$(readelf --debug-dump=info "$work/build/src/main/person" 2>/dev/null |
      sed -n 's/^ *Version: *//p' | sort -u | tr '\n' ' ')
    [ "$versions" = "5 " ] || fail "CXXFLAGS asked for DWARF 5, and the program has DWARF $versions"
    echo "ok   CXXFLAGS=\"-g -O2 -gdwarf-5\": the program's debug information is DWARF 5 alone"
    ;;
  *) echo "$0: no such check: $check" >&2; exit 2 ;;
esac
