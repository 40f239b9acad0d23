#!/usr/bin/env bash
# Runs one of the gates that the sources must pass, over the source tree SOURCE-DIR
# (its build folder left out), with the default build BUILD-DIR:
#   format        clang-format: every C++ file formatted as .clang-format says
#   tidy-linux    clang-tidy over the Linux side, with BUILD-DIR's compile commands
#   tidy-windows  clang-tidy over the Windows side, the Windows helper of the tests
#                 included, with clang's MinGW target and MinGW's C++ headers and the
#                 compile commands of a Windows configure of its own, in BUILD-DIR
#   manual        mandoc finds nothing to say of the manual page, not even of style
#                 (no input line over 80 bytes), and man renders it
#   shell         every shell script passes shellcheck at its default level
# A finding fails the gate; its output says what it is.
#
# Usage: lint.sh GATE SOURCE-DIR BUILD-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 3 ] || { echo "usage: $0 GATE SOURCE-DIR BUILD-DIR" >&2; exit 2; }
gate=$1 build=$(cd "$3" && pwd)
cd "$2" || fail "no source tree $2"

# The files under the source tree whose names match, but for the build's and git's.
sources() { find . \( -path ./build -o -path ./.git \) -prune -o -type f \( "$@" \) -print | sort; }
mapfile -t cpp < <(sources -name '*.cpp' -o -name '*.h')
[ ${#cpp[@]} -gt 0 ] || fail "no C++ file under $PWD"

# clang-tidy counts on standard error the warnings that it found and suppressed in system
# headers ("N warnings generated."), which are no findings; a finding fails it.
tidy() { clang-tidy --quiet "$@" 2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2); }
# The translation units of one side.
units() { printf '%s\n' "${cpp[@]}" | grep '\.cpp$' | grep -v -E "$1"; }

case $gate in
  format)
    clang-format --dry-run --Werror "${cpp[@]}" || fail "clang-format: run clang-format -i on the files above"
    echo "ok   ${#cpp[@]} files formatted"
    ;;
  tidy-linux)
    mapfile -t linux < <(units '^\./tests/windows/|_windows\.cpp$')
    tidy -p "$build" "${linux[@]}" || fail "clang-tidy over the Linux side"
    echo "ok   clang-tidy: no finding in ${#linux[@]} files"
    ;;
  tidy-windows)
    quietly cmake --preset windows -B "$build/lint-windows"
    mapfile -t windows < <(units '_posix\.cpp$')
    mingw_cxx=/usr/lib/gcc/x86_64-w64-mingw32/$(x86_64-w64-mingw32-g++-posix -dumpversion)/include/c++
    tidy -p "$build/lint-windows" --extra-arg=--target=x86_64-w64-mingw32 \
      --extra-arg=-isystem"$mingw_cxx" --extra-arg=-isystem"$mingw_cxx"/x86_64-w64-mingw32 \
      "${windows[@]}" || fail "clang-tidy over the Windows side"
    echo "ok   clang-tidy, the Windows side: no finding in ${#windows[@]} files"
    ;;
  manual)
    page=$build/doc/person.1
    mandoc -T lint -W all "$page" || fail "mandoc finds something to say of $page"
    man -l "$page" | grep -q '^ *person - print two sample person records$' ||
      fail "man does not render the name line of $page"
    echo "ok   mandoc finds nothing to say, not even of style, and man renders the page"
    ;;
  shell)
    mapfile -t candidates < <(sources -name '*' )
    scripts=()
    for file in "${candidates[@]}"; do
      if [[ $file == *.sh ]] || head -n 1 "$file" | grep -q -E '^#!.*\b(ba)?sh\b'; then
        scripts+=("$file")
      fi
    done
    [ ${#scripts[@]} -gt 0 ] || fail "no shell script under $PWD"
    shellcheck "${scripts[@]}" || fail "shellcheck"
    echo "ok   shellcheck: no finding in ${#scripts[@]} scripts: ${scripts[*]}"
    ;;
  *) echo "$0: no such gate: $gate" >&2; exit 2 ;;
esac
