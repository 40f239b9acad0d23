#!/usr/bin/env bash
# Packs what `cmake --install` puts in place for a build into one archive, the same bytes
# from every build of a commit whoever builds it and wherever, whatever the umask, time
# zone, locale or file system: the entries sorted by name, the top folder among them,
# owned by 0/0 with no names, folders and programs 755 and other files 644, all dated at
# the build's release time (BUILD-DIR/release-time, which the build writes); gzip with
# no name or time, a zip with its times in UTC and no user's ids. The build's own
# install manifest, which the uninstall reads, is left as it was.
#
# Usage: pack.sh BUILD-DIR NAME tar.gz|zip
# Writes BUILD-DIR/NAME.tar.gz or BUILD-DIR/NAME.zip, whose entries are under NAME/.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD-DIR NAME tar.gz|zip" >&2; exit 2; }
build=$(cd "$1" && pwd) name=$2 format=$3
archive=$build/$name.$format
time=$(cat "$build/release-time")

# In the build tree, on its file system, whose folders list their files in its own order.
stage=$(mktemp -d "$build/pack.XXXXXX")
records=(install_manifest.txt install_destdir.txt)
mkdir "$stage/records"
for record in "${records[@]}"; do
  [ ! -e "$build/$record" ] || cp -p "$build/$record" "$stage/records/"
done
restore() {
  for record in "${records[@]}"; do
    rm -f "$build/$record"
    [ ! -e "$stage/records/$record" ] || mv -f "$stage/records/$record" "$build/"
  done
  rm -rf "$stage"
}
trap restore EXIT
env -u DESTDIR -u CMAKE_INSTALL_MODE cmake --install "$build" --prefix "$stage/$name" >/dev/null
chmod -R u=rwX,go=rX "$stage/$name"
find "$stage/$name" -exec touch -h -d "@$time" {} +

# Packed beside the stage, and then put in place at once, so that a reader of the
# archive never sees a part of one.
cd "$stage"
case $format in
  tar.gz)
    find "$name" -print0 | LC_ALL=C sort -z |
      tar --create --no-recursion --null --files-from=- --format=ustar \
        --owner=0 --group=0 --numeric-owner | gzip -9 -n >"$stage/$name.$format"
    ;;
  zip)
    # A zip keeps local times; -X leaves out the Unix times and ids.
    find "$name" | LC_ALL=C sort | TZ=UTC zip -X -q -@ "$stage/$name.$format"
    ;;
  *) echo "$0: no such format: $format" >&2; exit 2 ;;
esac
mv -f "$stage/$name.$format" "$archive"
# A kept build tree holds the archive of its version alone, not those of the versions
# before.
for old in "$build"/person-*."$format"; do
  [ "$old" = "$archive" ] || rm -f "$old"
done
echo "packed $archive"
