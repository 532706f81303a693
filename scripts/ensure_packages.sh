#!/usr/bin/env bash
# Installs the Debian packages a step needs, only those missing.
#
#   scripts/ensure_packages.sh build         what building the module needs (the default)
#   scripts/ensure_packages.sh native-tests  that, plus what the C++ unit tests and fuzz targets need
#   scripts/ensure_packages.sh test          that, plus the tools of the whole test suite
set -euo pipefail
layer=${1:-build}
packages=(build-essential cmake pkg-config libcurl4-openssl-dev python3-dev)
case $layer in
  build) ;;
  native-tests) packages+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev libgtest-dev ccache) ;;
  test)
    packages+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev libgtest-dev ccache
               python3-pytest python3-pytest-xdist python3-jsonschema python3-distributed
               openssl mypy nodejs chromium chromium-driver python3-selenium)
    # Some nodejs builds bring their own npm; Debian's comes as a package of its own.
    command -v npm >/dev/null || packages+=(npm)
    ;;
  *) echo "usage: $0 [build|native-tests|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
[[ $layer == test ]] || exit 0

# pyright (the second type checker of the typing test) comes from npm, pinned,
# into build/node/ of this checkout.
pyright_version=1.1.414
root=$(cd "$(dirname "$0")/.." && pwd)
pyright="$root/build/node/node_modules/.bin/pyright"
if [[ ! -x $pyright ]] || [[ $("$pyright" --version 2>/dev/null) != "pyright $pyright_version" ]]; then
  npm install --silent --no-audit --no-fund --prefix "$root/build/node" "pyright@$pyright_version" >/dev/null
fi
