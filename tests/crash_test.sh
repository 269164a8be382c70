#!/bin/sh
# A crash right after a run: on an XFS loop image, a first run's records are
# synced, a second run replaces them, and the file system is shut down the
# way a crash leaves it (the metadata log is committed, unwritten data is
# dropped). Mounted again, every record must hold the first run's bytes or
# the second's, and none may be empty.
#
# usage: crash_test.sh TOOL EXAMPLE_STAGING_TREE
# Exits 77 (skipped), saying why, where the machine cannot do this.
set -eu
tool=$1 example=$2

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "mounting a loop image needs root"
for command in mkfs.xfs xfs_io losetup mount umount; do
  command -v "$command" >/dev/null 2>&1 || skip "$command is not installed"
done

work=$(mktemp -d)
mounted=
cleanup() {
  [ -z "$mounted" ] || umount "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 512M "$work/image"
mkfs.xfs -q "$work/image"
mkdir "$work/mnt"
mount -o loop "$work/image" "$work/mnt" 2>/dev/null || skip "no loop device can be mounted here"
mounted=yes

db='Apps/Admin/!Hoddrix/Resources/!Packages'
records="Info/Hoddrix/Control Info/Hoddrix/Copyright Info/Hoddrix/Files Available Status"

# The bytes each run writes, taken from runs outside the image.
for version in first second; do
  cp -R "$example" "$work/$version"
  sed -i "s/^Version: .*/Version: 1.0-$version/" "$work/$version/RiscPkg/Control"
  (cd "$work/$version" && "$tool" >/dev/null)
done

cp -R "$example" "$work/mnt/stage"
cp "$work/first/RiscPkg/Control" "$work/mnt/stage/RiscPkg/Control"
(cd "$work/mnt/stage" && "$tool" >/dev/null)
sync
cp "$work/second/RiscPkg/Control" "$work/mnt/stage/RiscPkg/Control"
(cd "$work/mnt/stage" && "$tool" >/dev/null)
xfs_io -x -c "shutdown -f" "$work/mnt"
umount "$work/mnt"
mount -o loop "$work/image" "$work/mnt"

status=0
for record in $records; do
  after=$work/mnt/stage/$db/$record
  if [ ! -s "$after" ]; then
    echo "$record is empty or missing after the crash"
    status=1
  elif ! cmp -s "$after" "$work/first/$db/$record" && ! cmp -s "$after" "$work/second/$db/$record"; then
    echo "$record holds neither run's bytes after the crash"
    status=1
  fi
done
exit "$status"
