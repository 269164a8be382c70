#!/usr/bin/env bash
# Builds voverodedaz, runs it on a copy of the example staging tree in
# build/example (the tracked tree is never touched) and prints the records.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A build in silence looks like a hang on a slow machine.
echo "Building voverodedaz in build/ (the first time takes a minute)..." >&2
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" --target voverodedaz >/dev/null
rm -rf "$root/build/example"
cp -R "$root/examples/staging" "$root/build/example"
cd "$root/build/example"
status=0
"$root/build/voverodedaz" || status=$?
db='Apps/Admin/!Hoddrix/Resources/!Packages'
for record in "$db/Info/Hoddrix/Control" "$db/Info/Hoddrix/Copyright" \
              "$db/Info/Hoddrix/Files" "$db/Available" "$db/Status"; do
  [ -f "$record" ] || continue
  printf '\n==> build/example/%s <==\n' "$record"
  cat "$record"
done
printf '\n\nvoverodedaz exit status: %d\n' "$status"
exit "$status"
