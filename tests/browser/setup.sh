#!/usr/bin/env bash
# Installs the browser test's npm packages (exactly as locked) into BUILD/browser.
# Uses npm's cache first, so it also works offline once the packages were fetched.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dest="${1:?usage: setup.sh BUILD_DIR}/browser"
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
