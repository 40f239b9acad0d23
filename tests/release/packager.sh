#!/usr/bin/env bash
# Builds the sources (SOURCE-DIR) as a packager does, with CMake's own switches and no
# preset, and checks one thing:
#   switches        -DBUILD_TESTING=OFF is used and leaves the tests out, and a Release
#                   build keeps its symbols, for a debug package, until `cmake --install
#                   --strip` drops them
#   no-commit-time  in a copy of the sources with no git history and no archive's time,
#                   the configure says in one line that the release is not reproducible
#   own-flags       a build of no type keeps the flags that CXXFLAGS and LDFLAGS give
#                   it, Debian's (its hardening, all of it, and LTO): its program's debug
#                   information is in the DWARF 4 that they ask for, not the compiler's
#                   DWARF 5, and the build's own test "build: ..." finds all that they
#                   give in force
#   undone-flags    the build's own test "build: ..." fails, naming the flag, where a
#                   flag added to the program's library after Debian's undoes one of
#                   them, or one added to the program's link undoes one at the link
#   awkward-path    the configure in a folder whose path holds a double quote fails,
#                   saying so, before CMake's own code fails in its words
#   debug-build     RelWithDebInfo builds of two copies of the sources, in folders of
#                   other names, one built inside the sources and one outside, give the
#                   same program, which names neither folder, and whose sources gdb
#                   finds from their top
#
# Usage: packager.sh CHECK SOURCE-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 2 ] || { echo "usage: $0 CHECK SOURCE-DIR" >&2; exit 2; }
check=$1 source=$(cd "$2" && pwd)
unset SOURCE_DATE_EPOCH

# debian_build SOURCE-DIR BUILD-DIR EXTRA: a build of no type of SOURCE-DIR in BUILD-DIR
# with Debian's flags: those of dpkg-buildflags with its hardening, all of it, and LTO,
# and the branch protection that a later Debian adds to it; and EXTRA after them.
debian_flags="-g -O2 -ffile-prefix-map=$source=. -flto=auto -ffat-lto-objects -fstack-protector-strong"
debian_flags+=" -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2 -fcf-protection"
debian_link_flags="-flto=auto -ffat-lto-objects -Wl,-z,relro -Wl,-z,now"
debian_build() {
  rm -rf "$2"
  CXXFLAGS="$debian_flags $3" LDFLAGS="$debian_link_flags" quietly cmake -S "$1" -B "$2" -G Ninja
  quietly cmake --build "$2" --target person
}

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
    # A build of no type, as a distribution's, with DWARF 4, which the compiler does not
    # give by default, so that a build that dropped the flags fails; and its own check of
    # its flags, which any build with tests runs.
    debian_build "$source" "$work/build" "-gdwarf-4"
    versions=$(readelf --debug-dump=info "$work/build/src/main/person" 2>/dev/null |
      sed -n 's/^ *Version: *//p' | sort -u | tr '\n' ' ')
    [ "$versions" = "4 " ] || fail "CXXFLAGS asked for DWARF 4, and the program has DWARF ${versions:-none}"
    quietly ctest --test-dir "$work/build" -R '^build: ' --no-tests=error
    echo "ok   the program's debug information is DWARF 4 alone, as CXXFLAGS asks, and its" \
      "build's own check finds CXXFLAGS and LDFLAGS"
    ;;
  undone-flags)
    copy_sources "$source" "$work/sources"
    # Each a flag, where it is added, and what the check must name: the flag that undoes
    # one of Debian's, or at the link the one of Debian's that it undoes.
    for row in -D_FORTIFY_SOURCE=0:compile:-D_FORTIFY_SOURCE=0 -Wp,-U_FORTIFY_SOURCE:compile:-Wp,-U_FORTIFY_SOURCE \
      -fcf-protection=none:compile:-fcf-protection=none -fno-lto:compile:-fno-lto \
      -Wno-error=format-security:compile:-Wno-error=format-security -fno-lto:link:-flto=auto \
      -Wl,-z,lazy:link:-Wl,-z,now; do
      IFS=: read -r flag where named <<<"$row"
      for file in src/person/CMakeLists.txt src/main/CMakeLists.txt; do
        cp "$source/$file" "$work/sources/$file"
      done
      if [ "$where" = link ]; then
        echo "target_link_options(person PRIVATE $flag)" >>"$work/sources/src/main/CMakeLists.txt"
      else
        echo "target_compile_options(person_lib PRIVATE $flag)" >>"$work/sources/src/person/CMakeLists.txt"
      fi
      debian_build "$work/sources" "$work/build" ""
      if ctest --test-dir "$work/build" -R '^build: ' --no-tests=error --output-on-failure >"$work/ctest.log" 2>&1; then
        problems+="; the build's own test passed the build with $flag at the $where"
        continue
      fi
      verdict=$(grep -m 1 '^FAIL' "$work/ctest.log")
      [[ $verdict == *" $named "* ]] ||
        problems+="; the build's own test failed the build with $flag at the $where saying ${verdict:-nothing}, not naming $named"
    done
    # The build's own test is the rig's, so a fault of it is the rig's.
    [ -z "$problems" ] || rig "the build's own test of its flags:${problems#;}"
    echo "ok   the build's own test names each flag that undoes one of Debian's, and at the link each of Debian's that one undoes"
    ;;
  awkward-path)
    # A folder whose path holds a double quote, which CMake's own code cannot take.
    copy_sources "$source" "$work/a \"quoted\" folder"
    (cd "$work/a \"quoted\" folder" && cmake --preset program >"$work/configure.log" 2>&1) &&
      { cat "$work/configure.log"; fail "the configure in a folder with a double quote passed"; }
    # CMake wraps a message at its width, wherever the path ends: read whole.
    tr -s ' \n' ' ' <"$work/configure.log" | grep -q 'holds a double quote' ||
      { cat "$work/configure.log"; fail "the configure in a folder with a double quote did not say why it failed"; }
    echo "ok   the configure said: $(sed -n '/^CMake Error/,/^$/p' "$work/configure.log" | sed 1d | tr -s ' \n' ' ')"
    ;;
  debug-build)
    builds=()
    for copy in "$work/a" "$work/another copy of the sources"; do
      copy_sources "$source" "$copy"
      build=$copy/build/own
      [ "$copy" = "$work/a" ] || build="$work/a build elsewhere"
      quietly cmake -S "$copy" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
      quietly cmake --build "$build"
      builds+=("$build")
    done
    program=${builds[0]}/src/main/person
    id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
    want "the second build's ID" "$(id "${builds[1]}/src/main/person")" "$(id "$program")"
    cmp -s "$program" "${builds[1]}/src/main/person" || problems+="; the two programs differ"
    want "the folders that the program names" "$(grep -c -a -F "$work" "$program")" 0
    (cd "$work/a" && gdb -batch -ex 'list main' "$program") >"$work/gdb" 2>&1
    grep -q 'int main()' "$work/gdb" ||
      problems+="; gdb, from the top of the sources, lists main as $(quoted <"$work/gdb"), not its lines"
    judged "two RelWithDebInfo builds: build ID $(id "$program") both; no folder named; gdb lists main"
    ;;
  *) echo "$0: no such check: $check" >&2; exit 2 ;;
esac
