#!/bin/sh
# The README's Makefile, examples/Makefile, run as it is shipped on a copy of
# the example tree beside it: each rule makes its zip, a failing
# run fails the build before anything is zipped, the strict rule fails on a
# warning that the plain rule lets through but not on a run that waited its
# turn, a reader's lock makes no run wait, and the three rules run side by
# side.
#
# usage: build_rule_test.sh TOOL EXAMPLES_DIR
# Exits 77 (skipped), saying why, where make, zip or flock is missing.
set -eu
tool=$1 examples=$2

for command in make zip flock; do
  command -v "$command" >/dev/null 2>&1 || { echo "skipped: $command is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples/Makefile" "$work/Makefile"

fail() {
  echo "$*"
  exit 1
}
build() {
  make -s -C "$work" VOVERODEDAZ="$tool" "$@" >"$work/out" 2>"$work/err"
}
zip_lists() {
  zip -sf "$work/$1" | grep -qF "$2" || fail "$1 does not hold $2"
}
# A zip holds nothing of the tool's own: no lock file, no temporary.
zip_holds_none_of_the_tools() {
  ! zip -sf "$work/$1" | grep -E '(^|/| )(\.voverodedaz-lock|\.[^/]*\.tmp)' >"$work/own" ||
    fail "$1 holds the tool's own files: $(cat "$work/own")"
}

db='Apps/Admin/!Hoddrix/Resources/!Packages'
cp -R "$examples/staging" "$work/staging"
# Bare `make`, as the README has it tried, makes the first rule's zip.
build || { cat "$work/err"; fail "make failed on the example tree"; }
zip_lists Hoddrix.zip "$db/Info/Hoddrix/Files"
rm "$work/Hoddrix.zip"
for target in Hoddrix.zip Hoddrix-strict.zip Hoddrix-locked.zip; do
  build "$target" || { cat "$work/err"; fail "make $target failed on the example tree"; }
  zip_lists "$target" "$db/Info/Hoddrix/Files"
  zip_lists "$target" "RiscPkg/Control"
  zip_holds_none_of_the_tools "$target"
done
[ -e "$work/hoddrix.lock" ] || fail "the locked rule took no lock file"

# Side by side, with the database's lock held by another for a moment, so
# that the runs wait and say so: every rule passes, the strict one too. The
# runs above left no lock file; the holder makes one at its name, as a run
# killed while holding it would leave it, and the runs remove it.
lock="$work/staging/$db/.voverodedaz-lock"
[ ! -e "$lock" ] || fail "a run left the database's lock file"
rm -f "$work"/*.zip
flock "$lock" sleep 3 &
holder=$!
while flock -n "$lock" true; do sleep 0.05; done
build -j3 Hoddrix.zip Hoddrix-strict.zip Hoddrix-locked.zip ||
  { cat "$work/err"; fail "make -j3 of the three rules failed"; }
wait "$holder"
grep -q "^Waiting for process [0-9]* (flock) to finish with " "$work/err" ||
  fail "no run waited for the lock: $(cat "$work/err")"
for target in Hoddrix.zip Hoddrix-strict.zip Hoddrix-locked.zip; do
  zip_lists "$target" "$db/Info/Hoddrix/Files"
  zip_holds_none_of_the_tools "$target"
done
[ ! -e "$lock" ] || fail "the runs left the lock file that the holder made"

# A lock on the database directory itself, which anyone who may read it
# can take, makes no run wait.
rm -f "$work"/*.zip
flock -s "$work/staging/$db" sleep 3 &
holder=$!
while flock -n "$work/staging/$db" true; do sleep 0.05; done
build Hoddrix-strict.zip || { cat "$work/err"; fail "a reader's lock failed the strict rule"; }
[ ! -s "$work/err" ] || fail "a reader's lock made the run say: $(cat "$work/err")"
wait "$holder"

# A warning: the plain rule passes, the strict one shows it and fails.
: >"$work/staging/Apps/Admin/!Hoddrix/Bad:Name"
rm -f "$work"/*.zip
build Hoddrix.zip || fail "make Hoddrix.zip failed on a warning"
build Hoddrix-strict.zip && fail "make Hoddrix-strict.zip passed a warning"
grep -qF "Name 'Bad:Name' cannot be a RISC OS name" "$work/err" ||
  fail "the strict rule did not show the warning: $(cat "$work/err")"
[ ! -e "$work/Hoddrix-strict.zip" ] || fail "the strict rule zipped after a warning"

# A failing run: every rule fails, and none zips.
rm "$work/staging/RiscPkg/Control"
rm -f "$work"/*.zip
for target in Hoddrix.zip Hoddrix-strict.zip Hoddrix-locked.zip; do
  build "$target" && fail "make $target passed a failing run"
  grep -qF "Unable to open Hoddrix control file 'RiscPkg/Control'" "$work/err" ||
    fail "make $target did not show the failure: $(cat "$work/err")"
  [ ! -e "$work/$target" ] || fail "make $target zipped after a failing run"
done
exit 0
