#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libcurl4-openssl-dev python3-dev python3-pytest
          libgtest-dev libbenchmark-dev openssl mypy nodejs python3-jsonschema
          chromium chromium-driver python3-selenium)
# Some nodejs builds bring their own npm; Debian's comes as a package of its own.
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# pyright (the second type checker of the typing test) comes from npm, pinned,
# into build/node/ of this checkout.
pyright_version=1.1.414
root=$(cd "$(dirname "$0")/.." && pwd)
pyright="$root/build/node/node_modules/.bin/pyright"
if [[ ! -x $pyright ]] || [[ $("$pyright" --version 2>/dev/null) != "pyright $pyright_version" ]]; then
  npm install --silent --no-audit --no-fund --prefix "$root/build/node" "pyright@$pyright_version" >/dev/null
fi
