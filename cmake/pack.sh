#!/usr/bin/env bash
# Packs what `cmake --install` puts in place for a build into one archive, the same bytes
# from every clone of a commit whoever builds it and wherever, whatever the umask, time
# zone, locale or file system: the entries sorted by name, the top folder among them,
# owned by 0/0 with no names, folders and programs 755 and other files 644, all dated at
# the last commit (SOURCE_DATE_EPOCH, where it is set, is kept; a tree that is no git
# clone keeps the files' own times); gzip with no name or time, a zip with its times in
# UTC and no user's ids.
#
# Usage: pack.sh SOURCE-DIR BUILD-DIR NAME tar.gz|zip
# Writes BUILD-DIR/NAME.tar.gz or BUILD-DIR/NAME.zip, whose entries are under NAME/.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 SOURCE-DIR BUILD-DIR NAME tar.gz|zip" >&2; exit 2; }
source=$1 build=$2 name=$3 format=$4
archive=$(cd "$build" && pwd)/$name.$format

time=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || true)}
# In the build tree, on its file system, whose folders list their files in its own order.
stage=$(mktemp -d "$build/pack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" >/dev/null
chmod -R u=rwX,go=rX "$stage/$name"
[ -z "$time" ] || find "$stage/$name" -exec touch -h -d "@$time" {} +

cd "$stage"
rm -f "$archive"
case $format in
  tar.gz)
    find "$name" -print0 | LC_ALL=C sort -z |
      tar --create --no-recursion --null --files-from=- --format=ustar \
        --owner=0 --group=0 --numeric-owner | gzip -9 -n >"$archive"
    ;;
  zip)
    # A zip keeps local times; -X leaves out the Unix times and ids.
    find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q -@ "$archive"
    ;;
  *) echo "$0: no such format: $format" >&2; exit 2 ;;
esac
echo "packed $archive"
