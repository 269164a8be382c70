#!/bin/sh
# Fetches one package of the npm registry at a pinned version, checks its
# tarball against the integrity pinned by the caller before anything in it
# is unpacked or run, and puts the package's files in DIR, replacing what
# DIR held only once the whole package is there. npm is asked for the
# tarball, so its registry, proxy and certificate settings hold.
#
# usage: sh cmake/npm_package.sh NAME@VERSION INTEGRITY DIR
set -eu

package=$1
integrity=$2
home=$3

mkdir -p "$(dirname "$home")"
download=$(mktemp -d "$(dirname "$home")/download.XXXXXX")
trap 'rm -rf "$download"' EXIT
if ! (cd "$download" && npm pack "$package" >/dev/null 2>"$download/npm.log"); then
  {
    echo "npm could not fetch $package; npm said:"
    sed 's/^/  /' "$download/npm.log"
    echo "Check that the npm registry ($(npm config get registry 2>/dev/null || echo unknown)) can be"
    echo "reached from here, that its TLS certificate is trusted (NODE_EXTRA_CA_CERTS, npm's cafile),"
    echo "and any proxy npm must use (npm's proxy and https-proxy settings, HTTPS_PROXY)."
  } >&2
  exit 1
fi
tarball=$(ls "$download"/*.tgz)
# npm's integrity form: the algorithm, then the base64 of the digest.
got=sha512-$(node -e 'const crypto = require("crypto"), fs = require("fs");
process.stdout.write(crypto.createHash("sha512").update(fs.readFileSync(process.argv[1]))
  .digest("base64"));' "$tarball")
if [ "$got" != "$integrity" ]; then
  echo "$package has integrity $got, not the pinned $integrity" >&2
  exit 1
fi
mkdir "$download/unpacked"
tar -xzf "$tarball" -C "$download/unpacked"
rm -rf "$home"
mv "$download/unpacked/package" "$home"
