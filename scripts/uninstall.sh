#!/usr/bin/env bash
# Removes what `cmake --install BUILD` put in place (BUILD defaults to
# build-release, the README's deployment folder): every file listed in
# BUILD/install_manifest.txt, then the folders that held them once they are
# empty, up to the install prefix, and the working directory's own folders
# (share/vantrel with its empty logs/ mount point, share/doc/vantrel).
# Folders that a Debian package owns (/usr/local/bin and the like) are kept
# even when empty, and so is the prefix itself. The settings, the password,
# the logs and the database are not touched (see the README).
set -euo pipefail
build=${1:-build-release}
manifest="$build/install_manifest.txt"
[[ -f "$manifest" ]] || { echo "$manifest not found: run this with the folder the install was made from" >&2; exit 2; }
server=$(grep -m1 '/bin/vantrel-server$' "$manifest") ||
  { echo "$manifest does not list bin/vantrel-server" >&2; exit 2; }
prefix=$(dirname "$(dirname "$server")")

owned_by_package() { command -v dpkg-query >/dev/null && dpkg-query -S "$1" >/dev/null 2>&1; }

mapfile -t files < "$manifest"
for f in "${files[@]}"; do
  if [[ -e "$f" || -L "$f" ]]; then rm -v -- "$f"; fi
done
for d in "$prefix/share/vantrel" "$prefix/share/doc/vantrel"; do
  if [[ -d "$d" ]]; then rm -rv -- "$d"; fi
done
# The folders the files were in, deepest first, while empty and ours.
for f in "${files[@]}"; do
  d=$(dirname "$f")
  while [[ "$d" == "$prefix"/* ]]; do
    if [[ -d "$d" ]]; then
      owned_by_package "$d" && break
      rmdir -- "$d" 2>/dev/null || break
      echo "removed directory '$d'"
    fi
    d=$(dirname "$d")
  done
done
