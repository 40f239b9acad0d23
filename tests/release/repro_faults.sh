#!/usr/bin/env bash
# Runs reproducible.sh's reprotest check on a faulty run, and checks its verdict and what
# it leaves:
#   stopped      reprotest is sent SIGTERM from outside once disorderfs has mounted its
#                testbed's copy: the machine's failure, naming the signal, and nothing
#                left of the testbed, its processes, its mounts or its folders
#   build-fails  the sources' configure stops inside reprotest's copy alone: the build's
#                failure, with CMake's words, and not the rig's
# The check is the test rig's, so a self-check that it fails fails as the rig's.
#
# Usage: repro_faults.sh CHECK PRESET SOURCE-DIR BUILD-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 4 ] || { echo "usage: $0 CHECK PRESET SOURCE-DIR BUILD-DIR" >&2; exit 2; }
check=$1 preset=$2 source=$3 build=$4
# The check's own temporary folder, where its testbed stands, but where its path holds a
# blank, as reproducible.sh says.
mkdir "$work/tmp"
testbed=$work/tmp
[[ $work != *" "* ]] || testbed=$build/reprotest-tmp

# The processes below the process PID.
below() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    below "$child"
  done
}

# The processes named NAME whose command line names the testbed's folder.
ours() {
  local pid
  for pid in $(pgrep -x "$1"); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -F "$testbed/" && echo "$pid"
  done
}

case $check in
  stopped)
    TMPDIR=$work/tmp bash "$(dirname "$0")/reproducible.sh" reprotest "$preset" "$source" "$build" \
      >"$work/said" 2>&1 &
    running=$!
    for _ in $(seq 1200); do
      [ -z "$(ours disorderfs)" ] || break
      kill -0 "$running" 2>/dev/null || rig "the check ended before disorderfs mounted: $(quoted <"$work/said")"
      sleep 0.1
    done
    [ -n "$(ours disorderfs)" ] || rig "disorderfs had not mounted the testbed's copy within 120 s"
    stopped=""
    for pid in $(below "$running"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != reprotest ] || { kill -TERM "$pid" && stopped+=" $pid"; }
    done
    [ -n "$stopped" ] || rig "no reprotest ran below the check to be stopped: $(quoted <"$work/said")"
    wait "$running"
    want "the check's status" "$?" 1
    want "the check's verdict" "$(grep '^FAIL' "$work/said")" \
      "FAIL $machine_words: reprotest was killed by SIGTERM, which came from outside the case"
    want "disorderfs left running" "$(ours disorderfs)" ""
    want "mounts left" "$(grep -F "$testbed/" /proc/mounts)" ""
    want "folders left" "$(ls -A "$work/tmp"; ls -d "$build/reprotest-tmp" 2>/dev/null)" ""
    [ -z "$problems" ] || rig "the check, its reprotest stopped from outside:${problems#;}"
    echo "ok   reprotest stopped from outside is the machine's, and leaves nothing"
    ;;
  build-fails)
    copy_sources "$source" "$work/sources"
    # Only a copy in a folder of reprotest's stops.
    printf '%s\n' 'if(CMAKE_SOURCE_DIR MATCHES "/reprotest[.]")' \
      '  message(FATAL_ERROR "this copy cannot be configured")' 'endif()' >"$work/stop.cmake"
    sed -i "1i include(\"$work/stop.cmake\")" "$work/sources/CMakeLists.txt"
    TMPDIR=$work/tmp bash "$(dirname "$0")/reproducible.sh" reprotest "$preset" "$work/sources" "$build" \
      >"$work/said" 2>&1
    want "the check's status" "$?" 1
    verdict=$(grep '^FAIL' "$work/said")
    [[ $verdict == 'FAIL the build failed inside reprotest, status 1; it said "CMake Error at '*'this copy cannot be configured'* ]] ||
      problems+="; the check's verdict ${verdict:-nothing}, not the build's failure with CMake's words"
    [ -z "$problems" ] || rig "the check, its copy's configure stopped:${problems#;}"
    echo "ok   a build that fails inside reprotest is the build's failure, with its words"
    ;;
  *) echo "$0: no such check: $check" >&2; exit 2 ;;
esac
