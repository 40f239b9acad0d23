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
#   documents     every apt-get line of the documents installs just the groups of
#                 doc/packages.txt that its comment names, and the Windows text keeps
#                 its lines within 80 columns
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
  documents)
    declare -A group
    while read -r name packages; do
      group[${name%:}]=$packages
    done < <(grep -v '^#' doc/packages.txt)
    # The packages of each word, one a line, sorted and each once.
    each() { printf '%s\n' "$@" | LC_ALL=C sort -u; }
    mapfile -t documents < <(sources -name '*.md')
    lines=0
    while IFS=: read -r document number line; do
      words=${line#*apt-get install -y }
      comment=${words#*#}
      [ "$comment" != "$words" ] || fail "$document:$number names no group of doc/packages.txt: $line"
      wanted=""
      for name in $comment; do
        [ -n "${group[$name]:-}" ] || fail "$document:$number: doc/packages.txt has no group $name"
        wanted+=" ${group[$name]}"
      done
      # shellcheck disable=SC2086 # the words are the packages
      [ "$(each ${words%%#*})" = "$(each $wanted)" ] ||
        fail "$document:$number installs $(each ${words%%#*} | tr '\n' ' '), not the groups$comment:" \
          "$(each $wanted | tr '\n' ' ')"
      lines=$((lines + 1))
    done < <(grep -n 'apt-get install -y' "${documents[@]}")
    [ "$lines" -gt 0 ] || fail "no document has an apt-get line"
    awk 'length > 80 { print FILENAME ":" FNR ": " length " columns"; bad = 1 } END { exit bad }' \
      doc/README.txt.in || fail "the Windows text has lines over 80 columns"
    echo "ok   $lines apt-get lines in ${#documents[@]} documents install just their groups"
    ;;
  *) echo "$0: no such gate: $gate" >&2; exit 2 ;;
esac
