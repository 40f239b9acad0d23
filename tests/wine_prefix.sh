#!/usr/bin/env bash
# Sets up the Wine prefix that the tests of a Windows build share, $WINEPREFIX, before any
# of them runs, and starts its server:
#   - a server of the prefix that a run left behind is ended first, with every process
#     that it serves: a second one would not start;
#   - a prefix that is not whole (no update stamp, or no kernel32.dll in its system
#     folder) is removed before a new one is begun;
#   - wineboot makes or updates the prefix, with Wine's own errors in $WINEPREFIX.log;
#   - the prefix must then be whole and run a program.
# Where that fails, the prefix is removed and set up once more, and both accounts are
# shown. The server ends by itself two minutes after its last client, so that no build
# tree, done or deleted, leaves one running; the tests' cleanup ends it at once.
#
# Usage: WINEPREFIX=FOLDER wine_prefix.sh
# shellcheck source=testing.sh
. "$(dirname "$0")/testing.sh"
: "${WINEPREFIX:?the prefix to set up}"
log=$WINEPREFIX.log
system=$WINEPREFIX/drive_c/windows/system32

whole() { [ -f "$WINEPREFIX/.update-timestamp" ] && [ -f "$system/kernel32.dll" ]; }

end_server() {
  wineserver --kill >/dev/null 2>&1
  wineserver --wait >/dev/null 2>&1
  true
}

# What Wine said of its failure: its log, but what it writes into every new prefix here,
# which has no display and no 32-bit side.
usual='wine32|multiarch|dpkg --add-architecture|working directory|Cannot set the dir'
usual+='|:(winediag|systray|ole):|syswow64|has been updated'
wine_said() {
  grep -v -E "$usual" "$log" | tail -n 12 | quoted
}

# Sets the prefix up; where it fails, says why and returns 1.
set_up() {
  end_server
  if [ -e "$WINEPREFIX" ] && ! whole; then
    echo "removed a half-made prefix, which held $(cd "$WINEPREFIX" && find . -maxdepth 2 |
      sort | tr '\n' ' ')" >&2
    rm -rf "$WINEPREFIX" || { echo "a half-made prefix that could not be removed"; return 1; }
  fi
  mkdir -p "$WINEPREFIX"
  # The server and the processes that wineboot leaves running must not hold the test's
  # output open, nor the script's report (testing.sh), until the server ends.
  wineserver --persistent=120 >/dev/null 2>&1 {report}>&- || {
    echo "wineserver --persistent=120 failed with status $?"
    return 1
  }
  WINEDEBUG=fixme-all limited wine wineboot --init >"$log" 2>&1 </dev/null {report}>&- || {
    echo "wineboot --init: $(outcome $?); Wine said $(wine_said)"
    return 1
  }
  whole || {
    echo "the prefix is not whole after wineboot: it holds" \
      "$(cd "$WINEPREFIX" && find . -maxdepth 3 -path ./drive_c/windows/system32/\* -prune -o -print |
        sort | tr '\n' ' ')and $(find "$system" -name kernel32.dll 2>/dev/null | wc -l) kernel32.dll;" \
      "Wine said $(wine_said)"
    return 1
  }
  local ran
  ran=$(WINEDEBUG=fixme-all limited wine cmd /c echo ran 2>>"$log" </dev/null {report}>&-)
  [ "$ran" = $'ran\r' ] || {
    echo "the prefix runs no program: cmd printed $(quoted <<<"$ran"); Wine said $(wine_said)"
    return 1
  }
}

if first=$(set_up); then
  echo "ok   the prefix is whole and runs a program"
  exit 0
fi
echo "the prefix could not be set up, and is set up once more: $first"
end_server
rm -rf "$WINEPREFIX"
second=$(set_up) || fail "the prefix could not be set up twice: first $first; then $second"
echo "ok   the prefix is whole and runs a program, the second time"
