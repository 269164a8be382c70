# Checks of the packages and release tarballs, for the stages that make
# them; sourced after common.sh, with $scratch set.

package_check_packages=(lintian file binutils dpkg-dev)

# Checks a .deb ($1) of package $2 and architecture $3 with lintian, and
# unpacks it to $4. No tag from information up is tolerated that the README
# does not explain, no hardening tag even among the pedantic ones, and no
# section a package should not carry.
check_deb() {
  local deb=$1 name=$2 arch=$3 into=$4
  test "$(dpkg-deb -f "$deb" Package)" = "$name"
  test "$(dpkg-deb -f "$deb" Version)" = "$version"
  test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  lintian --fail-on error,warning "$deb"
  check_lintian_tags_explained "$deb"
  lintian --pedantic -I "$deb" >"$scratch/lintian-pedantic.log" 2>&1 || true
  if grep -E '(hardening-|binary-has-unneeded-section)' "$scratch/lintian-pedantic.log"; then
    echo "$deb: lintian finds it less hardened than it should be"
    exit 1
  fi
  dpkg -x "$deb" "$into"
  test -x "$into/usr/bin/voverodedaz"
  test -f "$into/usr/share/man/man1/voverodedaz.1.gz"
  grep -q '^License: Expat' "$into/usr/share/doc/$name/copyright"
  test -f "$into/usr/share/doc/$name/docs/records.md"
  test -f "$into/usr/share/doc/$name/docs/messages.md"
  if readelf -SW "$into/usr/bin/voverodedaz" | grep '\.comment' >/dev/null; then
    echo "$deb: the binary carries a .comment section"
    exit 1
  fi
}

# Every tag that `lintian -I` shows of the .deb $1, from information up
# (an unused override too), must be one the README's Packaging section names
# and explains, on a line "- `TAG`: why": a new tag fails until it is
# mended or told.
check_lintian_tags_explained() {
  local deb=$1 tag unexplained=()
  lintian -I "$deb" >"$scratch/lintian-info.log" 2>&1 || true
  while read -r tag; do
    awk '/^## / { inside = ($0 == "## Packaging"); next } inside' README.md |
      grep -qF -- "- \`$tag\`: " || unexplained+=("$tag")
  done < <(awk '/^[EWI]: / { print $3 }' "$scratch/lintian-info.log" | sort -u)
  [ "${#unexplained[@]}" -eq 0 ] && return 0
  cat "$scratch/lintian-info.log"
  echo "$deb: lintian -I shows tags that the README's Packaging section does not explain: ${unexplained[*]}"
  exit 1
}

# Checks that the tarball $1 holds a static, stripped binary, the manual page,
# README, the pages it links and LICENSE, and unpacks it to $2.
check_tarball() {
  local tarball=$1 into=$2 top
  top=$(basename "$tarball" .tar.gz)
  mkdir -p "$into"
  tar -xzf "$tarball" -C "$into"
  for member in bin/voverodedaz share/man/man1/voverodedaz.1.gz README.md LICENSE \
    docs/records.md docs/messages.md; do
    test -f "$into/$top/$member"
  done
  # set -e does not stop at a failed "! command", hence the explicit ifs.
  local binary=$into/$top/bin/voverodedaz
  if readelf -lW "$binary" | grep INTERP >/dev/null || readelf -dW "$binary" | grep NEEDED >/dev/null; then
    echo "$binary is not statically linked"
    exit 1
  fi
  if readelf -SW "$binary" | grep -E >/dev/null '\.(symtab|debug_info)'; then
    echo "$binary is not stripped"
    exit 1
  fi
}

# What the README says hardening-check prints for the packaged amd64 binary
# (its fenced hardening-check block); Debian 12's prints all but the last
# line, which is Debian 13's own.
expected_hardening() {
  local lines
  lines=$(awk '/^```hardening-check$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md)
  if [ "$(. /etc/os-release && echo "$VERSION_ID")" = 12 ]; then
    sed '$d' <<<"$lines"
  else
    printf '%s\n' "$lines"
  fi
}

# hardening-check's verdict on the dynamic binary $1 must be what the README
# says, word for word: a property it claims and the binary lacks fails, and
# so does any change in what the tool prints. Of the answers the binary
# cannot show, the compile line in the build tree $2 must carry
# fortification, and the disassembly must hold the stack clash probes.
check_hardened_dynamic() {
  local binary=$1 build=$2 report
  report=$(hardening-check "$binary" 2>&1 | tail -n +2 || true)
  if [ "$report" != "$(expected_hardening)" ]; then
    echo "$binary: hardening-check says what the README does not:"
    diff <(expected_hardening) <(printf '%s\n' "$report") || true
    exit 1
  fi
  check_fortified_compile "$build"
  if ! objdump -d --no-show-raw-insn "$binary" | grep -A1 'sub  *\$0x1000,%rsp' |
     grep -q 'orq  *\$0x0,(%rsp)'; then
    echo "$binary: no stack clash probe in the disassembly"
    exit 1
  fi
}

# hardening-check reads only dynamic symbols and takes a binary without an
# interpreter for a library, so a static-pie binary gets "no" from it
# whatever it is. readelf asks the same questions of the stripped binary $1,
# and of the unstripped one in the build tree $2 for the stack protector.
check_hardened_static() {
  local binary=$1 build=$2
  readelf -hW "$binary" | grep 'Type: *DYN' >/dev/null || { echo "$binary is not position-independent"; exit 1; }
  readelf -lW "$binary" | grep GNU_RELRO >/dev/null || { echo "$binary has no read-only relocations"; exit 1; }
  readelf -dW "$binary" | grep 'BIND_NOW' >/dev/null || { echo "$binary is not bound at start"; exit 1; }
  readelf -sW "$build/voverodedaz" | grep __stack_chk_fail >/dev/null ||
    { echo "$build/voverodedaz calls no stack protector"; exit 1; }
  check_fortified_compile "$build"
}

# The tool's own sources were compiled with _FORTIFY_SOURCE in the build $1.
check_fortified_compile() {
  local build=$1
  if ! grep -rqs -- '-D_FORTIFY_SOURCE=' "$build/CMakeFiles/voverodedaz.dir/flags.make"; then
    echo "$build: the tool is not compiled with -D_FORTIFY_SOURCE"
    exit 1
  fi
}
