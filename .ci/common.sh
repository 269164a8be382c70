# What .ci/run and .ci/newcomer share; sourced, from the project root.

# The Debian release, which decides the clang versions there are.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$release" in
  bookworm) clang_versions=(14 16 19) fuzz_clang=14 ;;
  trixie) clang_versions=(19) fuzz_clang=19 ;;
  *)
    echo "CI runs on Debian 12 (bookworm) or 13 (trixie); this is '${release:-unknown}'" >&2
    exit 2
    ;;
esac

jobs=${VOVERODEDAZ_JOBS:-$(nproc)}
version=$(sed -n 's/^project(voverodedaz VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Installs those of the named Debian packages that are missing, reading the
# archive's lists at most once a run.
apt_lists_read=no
need() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep 'install ok installed' >/dev/null ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "installing ${missing[*]}"
  if [ "$apt_lists_read" = no ]; then
    apt-get update -qq
    apt_lists_read=yes
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
}

# A stage that builds from `git archive HEAD` tests only what is committed:
# it says so, on one line, where the work tree holds changes not committed.
say_if_uncommitted() {
  if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "note: this stage tests HEAD; the work tree's uncommitted changes are left out (commit first)"
  fi
}

# What every build needs, and ccache, which makes a rebuild a copy.
build_packages=(cmake g++ make libgtest-dev googletest ccache)
# What the newcomer needs on this host to make and enter its roots.
newcomer_host_packages=(mmdebstrap util-linux mount git)

# The code lines of a README section, in order: the indented lines below the
# heading "## $1", or, for "", those above the first heading. CI runs the
# README's own commands, so the two cannot drift apart.
readme_commands() {
  awk -v section="## $1" '
    /^## / { current = $0; next }
    (section == "## " && current == "") || current == section {
      if ($0 ~ /^    [^ ]/) print substr($0, 5)
    }' README.md
}

# The tests that ctest's log $1 shows as skipped, each with its reason.
skip_reasons() {
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       / Skipped$/ { getline reason; print "  " test ": " reason }
       /^skipped: / { print "  " test ": " substr($0, 10) }' "$1"
}
