#!/usr/bin/env bash
# Packs a release build's archive (BUILD-DIR) and checks one thing of it:
#   listing   its entries are sorted by name, owned by 0/0, folders and programs 755 and
#             other files 644, and dated at the release's time (BUILD-DIR/release-time)
#   contents  it holds what the system's users expect: on Linux the program, its manual
#             page, which man renders, the licence and the notices; on Windows
#             person.exe, and beside it README.txt, LICENSE.txt and NOTICES.txt, each
#             line of which ends in CR LF
#   program   its program, unpacked and run under the build's emulator (qemu, Wine) by
#             tests/driver.py, with PYTHON, prints the program's output
#             (tests/output.txt)
#
# Usage: archive.sh listing|contents SOURCE-DIR BUILD-DIR
#        archive.sh program SOURCE-DIR BUILD-DIR PYTHON [EMULATOR...]
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -ge 3 ] || { echo "usage: $0 CHECK SOURCE-DIR BUILD-DIR [PYTHON EMULATOR...]" >&2; exit 2; }
check=$1 source=$(cd "$2" && pwd) build=$(cd "$3" && pwd)
shift 3
quietly cmake --build "$build" --target archive
archive=$(find "$build" -maxdepth 1 -name 'person-*.tar.gz' -o -maxdepth 1 -name 'person-*.zip')
[ -n "$archive" ] || fail "the pack made no archive in $build"
mkdir "$work/unpacked"
case $archive in
  *.tar.gz)
    tar -xzf "$archive" -C "$work/unpacked"
    program=bin/person
    ;;
  *.zip)
    (cd "$work/unpacked" && unzip -q "$archive")
    program=person.exe
    ;;
esac
top=$(echo "$work"/unpacked/person-*)
IFS= read -r -d '' licence <"$source/LICENSE"
time=$(cat "$build/release-time")
modes='^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$'

# Whether every line of each file ends in CR LF.
crlf() {
  local file
  for file; do
    [ "$(grep -c $'\r$' "$file")" -eq "$(wc -l <"$file")" ] || return 1
  done
}

case $check:$archive in
  listing:*.tar.gz)
    TZ=UTC tar -tvzf "$archive" --numeric-owner --full-time >"$work/listing"
    tar -tzf "$archive" | LC_ALL=C sort -c || fail "the entries are not sorted by name: $(tar -tzf "$archive" | tr '\n' ' ')"
    awk -v modes="$modes" -v time="$(TZ=UTC date -d "@$time" '+%Y-%m-%d %H:%M:%S')" \
      '$1 !~ modes || $2 != "0/0" || $4 " " $5 != time { print "FAIL " $0; bad = 1 } END { exit bad }' \
      "$work/listing" ||
      fail "the entries above have another mode, owner or time than 755 or 644, 0/0 and" \
        "$(TZ=UTC date -d "@$time" '+%Y-%m-%d %H:%M:%S')"
    ;;
  listing:*.zip)
    unzip -Z -T "$archive" >"$work/listing"
    unzip -Z1 "$archive" | LC_ALL=C sort -c ||
      fail "the entries are not sorted by name: $(unzip -Z1 "$archive" | tr '\n' ' ')"
    # A zip's times are local ones, to the even second (rounded up).
    awk -v modes="$modes" -v time="$(TZ=UTC date -d "@$(((time + 1) / 2 * 2))" '+%Y%m%d.%H%M%S')" \
      '$1 ~ /^[d-]/ && ($1 !~ modes || $3 != "unx" || $7 != time) { print "FAIL " $0; bad = 1 } END { exit bad }' \
      "$work/listing" ||
      fail "the entries above have another mode, system or time than 755 or 644, unx and" \
        "$(TZ=UTC date -d "@$(((time + 1) / 2 * 2))" '+%Y%m%d.%H%M%S')"
    ;;
  contents:*.tar.gz)
    find "$top" -mindepth 1 | sed "s|^$top/||" | LC_ALL=C sort >"$work/files"
    expected=$'bin\nbin/person\nshare\nshare/doc\nshare/doc/person\nshare/doc/person/LICENSE'
    expected+=$'\nshare/doc/person/NOTICES\nshare/man\nshare/man/man1\nshare/man/man1/person.1'
    want "the archive holds" "$(tr '\n' ' ' <"$work/files")" "$(tr '\n' ' ' <<<"$expected")"
    want_rendered "$top/share/man/man1/person.1"
    grep -q '^person .* is linked statically' "$top/share/doc/person/NOTICES" ||
      problems+="; the notices do not say what the program is linked with"
    want_bytes "the licence" "$top/share/doc/person/LICENSE" "$licence"
    ;;
  contents:*.zip)
    want "the archive holds" "$(cd "$top" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" \
      "./LICENSE.txt ./NOTICES.txt ./README.txt ./person.exe "
    crlf "$top/README.txt" "$top/LICENSE.txt" "$top/NOTICES.txt" ||
      problems+="; a line of the Windows texts ends in a line feed alone"
    tr -d '\r' <"$top/LICENSE.txt" >"$work/licence"
    want_bytes "LICENSE.txt, carriage returns aside," "$work/licence" "$licence"
    ;;
  program:*)
    # The unpacked program's run, which the driver judges as the end-to-end case "output
    # to a file", and whose verdict is this check's.
    python=$1
    shift
    "$python" -B "$source/tests/driver.py" output file 1 -- "$@" "$top/$program"
    exit
    ;;
  *) echo "$0: no such check: $check" >&2; exit 2 ;;
esac
judged "$check of $archive"
