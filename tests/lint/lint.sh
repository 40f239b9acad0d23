#!/usr/bin/env bash
# Runs one of the gates that the sources must pass, over the source tree SOURCE-DIR
# (its build folder left out), with the default build BUILD-DIR:
#   format        clang-format: every C++ file formatted as .clang-format says
#   tidy-linux    clang-tidy over the Linux side: every translation unit of a build
#                 of the preset default
#   tidy-windows  clang-tidy over the Windows side: every translation unit of a build
#                 of the preset windows, the Windows helper of the tests among them,
#                 with clang's MinGW target and MinGW's C++ headers
#                 Each side is a build of its own under BUILD-DIR, with clang-tidy run
#                 before each compile, and the compiler only preprocessing. Ninja checks
#                 a unit again only where it, what it includes, its flags or the checks
#                 changed since its last clean pass; a unit with a finding fails its
#                 compile, so it is checked again next time. A new build tree checks
#                 every unit.
#   manual        mandoc finds nothing to say of the manual page, not even of style
#                 (no input line over 80 bytes), and man renders it
#   shell         every shell script passes shellcheck at its default level
#   documents     every apt-get line of the documents installs just the groups of
#                 doc/packages.txt that its comment names; the README, the manual page
#                 and the Windows text show the program's output as tests/output.txt
#                 has it, and its size where they give one, and count its lines with
#                 the number that it has, and state the failure's status as
#                 tests/facts.txt has it; CHANGELOG.md's first heading names the
#                 version that CMakeLists.txt claims, dated once released; each ctest
#                 line fails
#                 where it finds no test; the Windows text keeps its
#                 lines within 80 columns; doc/ writes out no version number (the
#                 project's stands in CMakeLists.txt alone); the hacking guide's table
#                 of labels holds every label of BUILD-DIR's tests
#   benchmark     bench/run --quick, in a German locale, gives every figure, with a
#                 decimal point, none of them 0 where it counts
#   guide         the building guide's section "A build of one's own", its commands run
#                 in order as written, in a copy of the sources: the staged install
#                 holds the program, stripped, and the tests' run passes tests; run
#                 again only where the section or the build's own files changed since
#                 the gate last passed
# A finding fails the gate; its output says what it is.
#
# Usage: lint.sh GATE SOURCE-DIR BUILD-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 3 ] || { echo "usage: $0 GATE SOURCE-DIR BUILD-DIR" >&2; exit 2; }
gate=$1 build=$(cd "$3" && pwd) here=$(cd "$(dirname "$0")" && pwd)
cd "$2" || fail "no source tree $2"

# The files under the source tree whose names match, but for the build's and git's.
sources() { find . \( -path ./build -o -path ./.git \) -prune -o -type f \( "$@" \) -print | sort; }
mapfile -t cpp < <(sources -name '*.cpp' -o -name '*.h')
[ ${#cpp[@]} -gt 0 ] || fail "no C++ file under $PWD"

# The headers that clang-tidy checks, those under the checkout FOLDER's src/ and tests/,
# as a pattern of their full path, whatever the folders above it are called; not those
# that the build writes under FOLDER/build.
header_filter() { printf '^%s/(src|tests)/' "$(printf '%s' "$1" | sed 's/[][\.^$|(){}*+?]/\\&/g')"; }

# Fails where the filter of a checkout in an awkward folder takes another header than
# the project's own.
check_header_filter() {
  local folder filter header
  for folder in "$PWD" "/home/a/src/tests/person" "/home/a/build/x" "/tmp/a b/p+r(o)j[1].$" \
    "/home/ünïcödé/src"; do
    filter=$(header_filter "$folder")
    for header in "$folder/src/person/person.h" "$folder/tests/streams.h"; do
      grep -q -E "$filter" <<<"$header" || fail "the header filter $filter does not take $header"
    done
    for header in "$folder/build/default/tidy-windows/generated/person_output.h" \
      "/usr/include/c++/12/string" "${folder%/*}/src/other.h"; do
      ! grep -q -E "$filter" <<<"$header" || fail "the header filter $filter takes $header"
    done
  done
}

# tidy SIDE PRESET [EXTRA-ARGUMENT...]: clang-tidy over the side's build, tidy-PRESET,
# which PRESET configures; the extra arguments go to the compiler that clang-tidy runs.
tidy() {
  local side=$1 preset=$2 tree=$build/tidy-$2 checks filter command argument
  shift 2
  # The checks and clang-tidy's version, in the command that Ninja runs for each unit,
  # so that a change to either checks every unit again.
  checks=$({ cat .clang-tidy; clang-tidy --version; } | sha256sum | cut -c1-16)
  check_header_filter
  filter=$(header_filter "$PWD")
  command="clang-tidy;--quiet;--header-filter=$filter;--extra-arg=-DPERSON_TIDY_CHECKS=$checks"
  for argument; do command+=";--extra-arg=$argument"; done
  quietly cmake --preset "$preset" -B "$tree" -DPERSON_LINT_TESTS=OFF \
    "-DCMAKE_CXX_CLANG_TIDY=$command" "-DCMAKE_CXX_COMPILER_LAUNCHER=bash;$here/preprocess_only.sh"
  # The project's own units, which nothing links; GoogleTest's are not the project's.
  local units
  mapfile -t units < <(ninja -C "$tree" -t targets all | sed -n 's/^\(.*\.o\(bj\)\?\): .*/\1/p' |
    grep -v 'googletest/')
  [ ${#units[@]} -gt 0 ] || fail "no translation unit in $tree"
  # clang-tidy counts the warnings that it found and suppressed in system headers ("N
  # warnings generated."), which are no findings.
  ninja -C "$tree" -k 0 "${units[@]}" >"$work/tidy.log" 2>&1 || {
    grep -v '^[0-9]* warnings\? generated\.$' "$work/tidy.log"
    fail "clang-tidy over the $side side"
  }
  # Each unit is checked by clang-tidy with this run's checks: a build that lost the
  # setting would pass with no finding.
  local again all=${#units[@]} tidied
  tidied=$(ninja -C "$tree" -t commands "${units[@]}" | grep -c -F "DPERSON_TIDY_CHECKS=$checks")
  [ "$tidied" -eq "$all" ] || fail "clang-tidy checks $tidied of the $all translation units of $tree"
  again=$(grep -c 'Building CXX object' "$work/tidy.log")
  echo "ok   clang-tidy, the $side side: no finding; $again of $all translation units checked" \
    "again, the others unchanged since their last clean pass"
}

case $gate in
  format)
    clang-format --dry-run --Werror "${cpp[@]}" || fail "clang-format: run clang-format -i on the files above"
    echo "ok   ${#cpp[@]} files formatted"
    ;;
  tidy-linux) tidy Linux default ;;
  tidy-windows)
    mingw_cxx=/usr/lib/gcc/x86_64-w64-mingw32/$(x86_64-w64-mingw32-g++-posix -dumpversion)/include/c++
    tidy Windows windows --target=x86_64-w64-mingw32 -isystem"$mingw_cxx" \
      -isystem"$mingw_cxx"/x86_64-w64-mingw32
    ;;
  manual)
    page=$build/doc/person.1
    mandoc -T lint -W all "$page" || fail "mandoc finds something to say of $page"
    want_rendered "$page"
    judged "mandoc finds nothing to say, not even of style, and man renders the page"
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
      # apt-get's own options, such as --no-install-recommends, are no packages.
      # shellcheck disable=SC2086 # the words are the packages
      words=$(printf '%s\n' ${words%%#*} | grep -v '^-')
      wanted=""
      for name in $comment; do
        [ -n "${group[$name]:-}" ] || fail "$document:$number: doc/packages.txt has no group $name"
        wanted+=" ${group[$name]}"
      done
      # shellcheck disable=SC2086 # the words are the packages
      [ "$(each $words)" = "$(each $wanted)" ] ||
        fail "$document:$number installs $(each $words | tr '\n' ' '), not the groups$comment:" \
          "$(each $wanted | tr '\n' ' ')"
      lines=$((lines + 1))
    done < <(grep -n 'apt-get install -y' "${documents[@]}")
    [ "$lines" -gt 0 ] || fail "no document has an apt-get line"
    # A ctest line that finds no test must fail: a test preset's own setting says so, or
    # --no-tests=error.
    if grep -n -E '^ *ctest ' "${documents[@]}" | grep -v -E -e '--preset|--no-tests=error'; then
      fail "the ctest lines above would pass where they find no test"
    fi
    awk 'length > 80 { print FILENAME ":" FNR ": " length " columns"; bad = 1 } END { exit bad }' \
      doc/README.txt.in || fail "the Windows text has lines over 80 columns"
    version=$(sed -n 's/^project(person VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
    [ -n "$version" ] || fail "CMakeLists.txt's project() gives no version"
    ! grep -rnF "$version" doc/ || fail "doc/ writes out the version $version, which the next one makes wrong"
    # Each document that shows the program's output shows all of it, line for line as
    # tests/output.txt has it, and gives its size right where it says one.
    size=$(wc -c <tests/output.txt)
    showing=(README.md doc/person.1.in doc/README.txt.in)
    for document in "${showing[@]}"; do
      awk 'NR == FNR { wanted[++lines] = $0; next }
           { sub(/^[ \t]+/, ""); at = ($0 == wanted[at + 1]) ? at + 1 : ($0 == wanted[1]); if (at == lines) found = 1 }
           END { exit !found }' tests/output.txt "$document" ||
        problems+="; $document does not show the program's output as tests/output.txt has it"
      while read -r number; do
        [ "$number" -eq "$size" ] ||
          problems+="; $document gives the output's size as $number bytes, not $size"
      done < <({ grep -o -E 'these [0-9]+ bytes' "$document"; grep -A 1 -F '| wc -c' "$document" |
        sed -n 2p; } | grep -o -E '[0-9]+')
    done
    [ -z "$problems" ] || fail "${problems#; }; tests/output.txt: $(quoted <tests/output.txt)"
    # Each document that shows the output states the failure's status, and no other but 0,
    # as tests/facts.txt has it.
    failure=$(sed -n 's/^failure_status \([0-9]*\)$/\1/p' tests/facts.txt)
    [ -n "$failure" ] || rig "tests/facts.txt states no failure_status"
    stated() {
      case $1 in
        README.md) grep -o -E '[Ee]xit status [0-9]+' "$1" ;;
        doc/person.1.in)
          grep -o -E '^Status [0-9]+' "$1"
          sed -n '/^\.SH EXIT STATUS$/,/^\.SH /{/^\.TP$/{n;p;}}' "$1"
          sed -n '/^\.EX$/,/^\.EE$/{/^person: write error: /{n;p;}}' "$1"
          ;;
        doc/README.txt.in) grep -o -E 'and [0-9]+ when a write fails' "$1" ;;
      esac | grep -o -E '[0-9]+' | grep -v -x 0 | sort -u | paste -s -d ' '
    }
    for document in "${showing[@]}"; do
      statuses=$(stated "$document")
      [ "$statuses" = "$failure" ] ||
        problems+="; $document states the failure's status as ${statuses:-nothing}, not $failure (the failure's status stands in tests/facts.txt)"
    done
    [ -z "$problems" ] || fail "${problems#; }"
    # The words that count the program's lines or records agree with tests/output.txt,
    # wherever a document or the project's description says them.
    count=$(wc -l <tests/output.txt)
    numbers=(none one two three four five six seven eight nine ten eleven twelve)
    counted=$(grep -n -o -i -w -E "(one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|both) (sample (person )?records|samples|lines|record lines)" \
      README.md doc/person.1.in doc/README.txt.in doc/HACKING.md CMakeLists.txt)
    while IFS=: read -r document number words; do
      [ -n "$words" ] || continue
      word=$(tr '[:upper:]' '[:lower:]' <<<"${words%% *}")
      if [ "$word" = both ]; then
        [ "$count" -eq 2 ] || problems+="; $document:$number says \"$words\", where the output has $count lines"
      elif [ "$word" != "${numbers[$count]:-}" ]; then
        problems+="; $document:$number says \"$words\", where the output has $count lines"
      fi
    done <<<"$counted"
    [ -n "$counted" ] || problems+="; no document counts the program's lines or records"
    # The version says what the tree is: the changelog's first heading names the version
    # that CMakeLists.txt claims, and a release is dated.
    first=$(grep -m 1 '^## ' CHANGELOG.md)
    [[ $first == "## $version - "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] || $first == "## $version (unreleased)" ]] ||
      problems+="; CHANGELOG.md's first heading is \"$first\", not \"## $version - YYYY-MM-DD\" or \"## $version (unreleased)\" for CMakeLists.txt's version $version"
    while read -r heading; do
      [[ $heading =~ ^##\ [0-9]+\.[0-9]+\.[0-9]+\ (-\ [0-9]{4}-[0-9]{2}-[0-9]{2}|\(unreleased\))$ ]] ||
        problems+="; CHANGELOG.md's heading \"$heading\" is no version with its date"
    done < <(grep '^## ' CHANGELOG.md)
    [ "$(grep -c '^## .*(unreleased)$' CHANGELOG.md)" -le 1 ] || problems+="; CHANGELOG.md has more than one unreleased version"
    # The hacking guide's way to change the output names each file that holds it.
    for file in src/main/main.cpp tests/output.txt "${showing[@]}" CMakeLists.txt CHANGELOG.md; do
      sed -n '/^## Changing the output$/,/^## /p' doc/HACKING.md | grep -q -F "\`$file\`" ||
        problems+="; doc/HACKING.md's section \"Changing the output\" does not name $file"
    done
    # The build types that name no build folder, as the building guide lists them.
    types=$(sed -n 's/.*\$<CONFIG:\([A-Za-z,]*\)>>.*/\1/p' CMakeLists.txt | sed 's/,\([^,]*\)$/ and \1/; s/,/, /g')
    [ -n "$types" ] || problems+="; CMakeLists.txt maps the build folder in no build type"
    grep -q -F -- "- $types builds name no build folder" doc/BUILDING.md ||
      problems+="; doc/BUILDING.md does not say that $types builds name no build folder"
    [ -z "$problems" ] || fail "${problems#; }"
    # The labels of BUILD-DIR's tests, through a test folder of the gate's own, where
    # ctest writes its log: the log of the run that this gate is a test of stays whole.
    mkdir "$work/labels"
    printf 'subdirs([==[%s]==])\n' "$build" >"$work/labels/CTestTestfile.cmake"
    labels=0
    while read -r label; do
      grep -q "^| \`$label\` |" doc/HACKING.md || fail "doc/HACKING.md's table of labels lacks $label"
      labels=$((labels + 1))
    done < <(ctest --test-dir "$work/labels" --print-labels | sed -n 's/^  //p')
    [ "$labels" -gt 0 ] || fail "ctest lists no label of the tests in $build"
    echo "ok   $lines apt-get lines in ${#documents[@]} documents install just their groups;" \
      "the README, the page and the Windows text show the program's output, and its size;" \
      "doc/ holds no version number; the failure's status is tests/facts.txt's; the hacking guide's table has all $labels labels"
    ;;
  benchmark)
    # A German desktop's settings: its texts, and a decimal comma, which the benchmark must
    # neither read in the tools' figures nor write in its own. The locale is made here, in
    # a folder of the gate's own.
    mkdir "$work/locales"
    localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" >"$work/localedef.log" 2>&1 ||
      rig "localedef could not make the German locale: $(quoted <"$work/localedef.log")"
    german=(env -u LC_ALL LOCPATH="$work/locales" LANGUAGE=de LANG=de_DE.UTF-8)
    [ "$("${german[@]}" bash -c "printf '%.1f' 1")" = "1,0" ] ||
      rig "the German locale made here writes no decimal comma"
    "${german[@]}" bench/run --quick --build "$build/bench" >"$work/bench.out" 2>"$work/bench.err" ||
      fail "bench/run --quick in a German locale failed: $(tail -n 5 "$work/bench.err" | quoted)"
    # Each program's row ends in its twelve figures: the counts and sizes, whole numbers
    # above 0, the excesses with their sign, and the ratios and the wall time with a
    # decimal point.
    rows=0
    while IFS= read -r row; do
      read -r -a words <<<"$row"
      figures=("${words[@]: -12}")
      shape='^(\+?[0-9]+|[0-9]+\.[0-9]{3})$'
      for at in "${!figures[@]}"; do
        figure=${figures[$at]}
        [[ $figure =~ $shape ]] || problems+="; the figure $((at + 1)) of \"$row\" is \"$figure\""
        case $at in 0 | 3 | 5 | 7 | 8 | 10)
          [[ $figure =~ ^[1-9][0-9]*$ ]] || problems+="; the figure $((at + 1)) of \"$row\" is \"$figure\", not a count above 0" ;;
        esac
      done
      rows=$((rows + 1))
    done < <(sed -n '/^program /,$p' "$work/bench.out" | sed 1d)
    want "the rows of programs" "$rows" 3
    judged "bench/run --quick in a German locale: every figure measured, with a decimal point"
    ;;
  guide)
    # The section's command lines, in order, their blocks' indentation aside.
    # shellcheck disable=SC2016 # a sed program, whose $ ends a line
    mapfile -t commands < <(sed -n "/^## A build of one's own/,/^## /p" doc/BUILDING.md |
      sed -n '/^ *```sh$/,/^ *```$/{/```/d; s/^ *//; p}')
    [ ${#commands[@]} -gt 0 ] || fail "doc/BUILDING.md's section \"A build of one's own\" has no command"
    # What the gate checks: the section's commands, and the build's own files, which make,
    # install and test it. The sources' code is the other tests' to check. The digest of
    # both is kept where the gate passed, and a run that finds the same passes at once.
    mapfile -t own < <(sources -name CMakeLists.txt -o -name '*.cmake' -o -name CMakePresets.json \
      -o -path './cmake/*' -o -path './tests/cases/*' -o -name facts.txt -o -path './doc/*.in' \
      -o -name LICENSE -o -name output.txt)
    digest=$({ printf '%s\n' "${commands[@]}"; for file in "${own[@]}"; do echo "$file"; cat "$file"; done; } |
      sha256sum | cut -c1-64)
    passed=$build/guide-passed
    if [ "$(cat "$passed" 2>/dev/null)" = "$digest" ]; then
      echo "ok   the building guide's own build, as written: its commands and the build's ${#own[@]}" \
        "files unchanged since its last pass"
      exit 0
    fi
    rm -f "$passed"
    copy_sources . "$work/sources"
    for command in "${commands[@]}"; do
      (cd "$work/sources" && bash -c "$command") >"$work/guide.log" 2>&1 ||
        { tail -n 30 "$work/guide.log"; fail "doc/BUILDING.md's command failed: $command"; }
      echo "ran: $command"
      case $command in
        ctest*) grep -E '^100% tests passed, 0 tests failed out of [1-9]' "$work/guide.log" ||
          fail "doc/BUILDING.md's $command passed no test: $(tail -n 3 "$work/guide.log" | quoted)" ;;
      esac
    done
    program=$work/sources/stage/usr/bin/person
    [ -x "$program" ] || fail "doc/BUILDING.md's staged install holds no $program"
    ! readelf -S "$program" | grep -q '\.symtab' || fail "the staged program keeps its symbols"
    echo "$digest" >"$passed"
    echo "ok   the building guide's own build, as written: ${#commands[@]} commands"
    ;;
  *) echo "$0: no such gate: $gate" >&2; exit 2 ;;
esac
