#!/usr/bin/env bash
# Builds a release preset's program and archive again, as another builder would, and
# checks that they come out the same bytes:
#   tarball-inside   from a `git archive` tarball of HEAD, unpacked at the top of a git
#                    repository of its own, as a packaging repository holds it,
#                    committed at another time (whose history must not date the
#                    release): the same as the build tree's
#   tarball-outside  from that tarball outside any repository: the same
#   kept-tree        in a clone's build tree kept across a new commit, a day later, that
#                    makes the next version: the same as a fresh clone of that commit,
#                    the new archive alone
#   reprotest        reprotest builds a copy of the sources twice, varying every thing
#                    that it can vary on this machine, and shows diffoscope's account
#                    of any difference
#   other-user       a copy of the sources built as another user (nobody), in a folder
#                    whose path has a blank, with another umask, time zone and locale,
#                    its build tree on another file system (a tmpfs of its own, whose
#                    folders list their files in another order): the same as the build
#                    tree's
# The copies are dated at the build tree's release time. Each builds without its tests.
#
# Usage: reproducible.sh CHECK PRESET SOURCE-DIR BUILD-DIR
# shellcheck source=../testing.sh
. "$(dirname "$0")/../testing.sh"
[ $# -eq 4 ] || { echo "usage: $0 CHECK PRESET SOURCE-DIR BUILD-DIR" >&2; exit 2; }
check=$1 preset=$2 source=$(cd "$3" && pwd) build=$(cd "$4" && pwd)
time=$(cat "$build/release-time")
unset SOURCE_DATE_EPOCH
build_command="cmake --preset $preset -DBUILD_TESTING=OFF >/dev/null &&
  cmake --build --preset $preset --target archive >/dev/null"

# pack TREE: builds the preset's program and archive in the sources TREE.
pack() { (cd "$1" && bash -c "$build_command") || fail "building $preset in $1"; }

# The program and the archive, under a build tree.
products() { (cd "$1" && ls src/main/person src/main/person.exe person-*.tar.gz person-*.zip 2>/dev/null); }

# same TREE-BUILD-DIR [OTHER-BUILD-DIR]: the products of the one are those of the other,
# by default the build tree's, byte for byte.
same() {
  local file there=${2:-$build}
  mapfile -t files < <(products "$there")
  [ ${#files[@]} -eq 2 ] || fail "$there has not one program and one archive: ${files[*]}"
  [ "$(products "$1")" = "$(products "$there")" ] ||
    fail "$1 has $(products "$1" | paste -s -d ' '), not the program and the archive that $there has: ${files[*]}"
  for file in "${files[@]}"; do
    cmp "$there/$file" "$1/$file" || fail "$1/$file differs from $there/$file"
    echo "same bytes: $file, sha256 $(sha256sum <"$1/$file" | cut -c1-64)"
  done
}

# The tarball holds HEAD, which the build tree is built from only where the work tree
# is HEAD.
need_head() {
  git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "$source is no git work tree"
  git -C "$source" diff --quiet HEAD -- || skip "the work tree has changes that HEAD lacks"
}

case $check in
  tarball-inside | tarball-outside)
    need_head
    quietly cmake --build "$build" --target archive
    mkdir -p "$work/person"
    git -C "$source" archive --format=tar HEAD | tar -xf - -C "$work/person"
    if [ "$check" = tarball-inside ]; then
      git -C "$work/person" init -q
      git -C "$work/person" add -A
      GIT_AUTHOR_DATE=2020-02-02T02:02:02Z GIT_COMMITTER_DATE=2020-02-02T02:02:02Z \
        git -C "$work/person" -c user.name=packager -c user.email=packager@localhost \
        commit -q -m "Package the sources"
    fi
    pack "$work/person"
    same "$work/person/build/$preset"
    ;;
  kept-tree)
    git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "$source is no git work tree"
    git clone -q "$source" "$work/kept"
    pack "$work/kept"
    commit=$(git -C "$work/kept" log -1 --format=%ct)
    version=$(sed -n 's/^project(person VERSION \([0-9.]*\) .*/\1/p' "$work/kept/CMakeLists.txt")
    [ -n "$version" ] || rig "the clone's CMakeLists.txt gives no version"
    sed -i "s/^project(person VERSION $version /project(person VERSION ${version%.*}.$((${version##*.} + 1)) /" \
      "$work/kept/CMakeLists.txt"
    GIT_COMMITTER_DATE="@$((commit + 86400))" git -C "$work/kept" -c user.name=ci \
      -c user.email=ci@localhost commit -q -a -m "The next version"
    quietly cmake --build "$work/kept/build/$preset" --target archive
    git clone -q "$work/kept" "$work/later"
    pack "$work/later"
    same "$work/kept/build/$preset" "$work/later/build/$preset"
    ;;
  reprotest)
    # reprotest's testbed cannot take a temporary folder whose path holds a blank: it
    # gets one of its own where the case's has one, in the build tree.
    testbed_tmp=$work
    if [[ $testbed_tmp == *" "* ]]; then
      testbed_tmp=$build/reprotest-tmp
      [[ $testbed_tmp != *" "* ]] ||
        skip "reprotest cannot take a temporary folder whose path holds a blank, as both $work and $build do"
      mkdir -p "$testbed_tmp"
    fi
    # Ends reprotest's session, and what its testbed started and mounted outside it:
    # disorderfs, a daemon in a session of its own, whose mount would keep the testbed's
    # folder. On every way out.
    end_testbed() {
      local pid point
      [ -z "${session:-}" ] || end_session
      for pid in $(pgrep -x disorderfs); do
        tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -F "$testbed_tmp/" && kill -KILL "$pid"
      done
      while read -r _ point _; do
        [[ $point != "$testbed_tmp"/* ]] || umount -l "$point"
      done </proc/mounts
      [ "$testbed_tmp" = "$work" ] || rm -rf --one-file-system "$testbed_tmp"
    }
    # Kills every process of reprotest's session, waits 10 s at most until they have
    # ended, and removes what faketime shares in /dev/shm, which a killed one leaves.
    end_session() {
      local pid killed
      killed=$(pgrep -s "$session")
      pkill -KILL -s "$session"
      for _ in $(seq 100); do
        pgrep -s "$session" >/dev/null || break
        sleep 0.1
      done
      for pid in $killed; do
        rm -f "/dev/shm/faketime_shm_$pid" "/dev/shm/sem.faketime_sem_$pid"
      done
    }
    at_exit=end_testbed
    copy_sources "$source" "$testbed_tmp/source"
    # reprotest's user variation runs the build through sudo as a user that the caller
    # names, which fails here (sudo refuses the host that its domain variation sets, and
    # without that variation the build's clean-up fails): other-user builds as nobody.
    # It runs in a session of its own. A build that fails says so, and why, in files of
    # the testbed's folder.
    (cd "$testbed_tmp/source" && TMPDIR=$testbed_tmp SOURCE_DATE_EPOCH=$time exec setsid reprotest \
      --vary=-user_group --min-cpus=1 \
      -c "{ $build_command; } 2>>'$testbed_tmp/build-errors' || { echo \$? >'$testbed_tmp/build-failed'; exit 1; }
          mkdir products && cd build/$preset &&
          cp \$(ls src/main/person src/main/person.exe person-*.tar.gz person-*.zip 2>/dev/null) ../../products/" \
      . 'products/*') >"$work/log" 2>&1 &
    session=$!
    wait "$session"
    status=$?
    end_session
    ! pgrep -s "$session" >/dev/null ||
      machine "processes of reprotest's session had not ended 10 s after they were killed:" \
        "$(pgrep -a -s "$session" | tr '\n' ';')"
    # reprotest says 0 where the builds are the same, 1 where they differ, and 125 where
    # it failed itself, its testbed or diffoscope; bash gives 128 and the number of the
    # signal that killed it, which none of the case's processes sends.
    if [ -e "$testbed_tmp/build-failed" ]; then
      cat "$work/log"
      fail "the build failed inside reprotest, status $(cat "$testbed_tmp/build-failed"); it said" \
        "$(tail -n 20 "$testbed_tmp/build-errors" | quoted)"
    fi
    case $status in
      0) sed -n '/^Reproduction successful/,$p' "$work/log" ;;
      1) cat "$work/log"; fail "reprotest found the builds differ (above)" ;;
      *)
        cat "$work/log"
        [ "$status" -le 128 ] ||
          machine "reprotest was killed by SIG$(kill -l "$((status - 128))"), which came from outside the case"
        rig "reprotest itself failed, status $status:" \
          "$(grep -E '^[A-Za-z_.]*(Error|Failure|Exception)' "$work/log" | tail -n 1 | quoted)"
        ;;
    esac
    ;;
  other-user)
    [ "$(id -u)" -eq 0 ] || skip "building as another user needs root"
    unshare --mount true 2>"$work/unshare" || skip "no mount namespace can be made here: $(quoted <"$work/unshare")"
    quietly cmake --build "$build" --target archive
    elsewhere="$work/another clone"
    copy_sources "$source" "$elsewhere"
    mkdir "$work/home" "$work/other-build" "$work/products"
    ln -s "$work/other-build" "$elsewhere/build"
    chown -R nobody:nogroup "$elsewhere" "$work/home"
    # In a mount namespace of its own, which ends with it: mounts a file system of its own
    # on the build tree, builds there as nobody, and keeps the products and the cache's
    # owner and mode in $work.
    build_elsewhere() {
      mount -t tmpfs tmpfs "$work/other-build" && chown nobody:nogroup "$work/other-build" || exit 3
      setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME="$work/home" TZ=Asia/Tokyo LC_ALL=C SOURCE_DATE_EPOCH="$time" \
        bash -c "umask 077 && cd \"\$1\" && $build_command" _ "$elsewhere" || exit 4
      stat -c '%U %a' "$work/other-build/$preset/CMakeCache.txt" >"$work/cache" || exit 5
      # shellcheck disable=SC2046 # the products' names, which hold no blank
      (cd "$work/other-build/$preset" && cp --parents $(products .) -t "$work/products") || exit 5
    }
    export -f build_elsewhere products
    export work time build_command elsewhere preset
    unshare --mount --propagation private bash -c build_elsewhere
    case $? in
      0) ;;
      3) machine "a file system of its own could not be mounted on the build tree" ;;
      4) fail "building $preset as nobody" ;;
      *) rig "the products of the build as nobody could not be kept" ;;
    esac
    # The build was made as it was asked: a build as this user, with this umask, would
    # give the same bytes and tell nothing.
    want "the build's cache, owned by and with the mode" "$(cat "$work/cache")" "nobody 600"
    judged "the build ran as nobody, with the umask 077"
    same "$work/products"
    ;;
  *) echo "$0: no such check: $check" >&2; exit 2 ;;
esac
