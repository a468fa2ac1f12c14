#!/usr/bin/env bash
# Builds the Debian package of the server from a build tree:
#
#   scripts/make-deb.sh BUILD [OUTDIR]     (make deb: a release tree build-deb/)
#
# writes OUTDIR/vantrel_<version>_<arch>.deb and, beside it,
# vantrel-dbgsym_<version>_<arch>.deb with the binary's debug information
# (the package's binary is stripped and points at it by build ID and debug
# link). The files are those of `cmake --install` into /usr, with the units
# in /lib/systemd/system (Debian 12's place for packaged units), the example
# settings as the conffile /etc/default/vantrel, and the maintainer scripts
# of deploy/debian/. OUTDIR defaults to the current folder. Needs dpkg-dev,
# binutils and fakeroot when not root (scripts/install-deps.sh --deb).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: $0 BUILD [OUTDIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$(mkdir -p "${2:-.}" && cd "${2:-.}" && pwd)
[[ -x "$build/vantrel-server" ]] || { echo "$build/vantrel-server is missing: build it first" >&2; exit 1; }

version=$(sed -n 's/^project(vantrel VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n "$version" ]] || { echo "no version in CMakeLists.txt's project()" >&2; exit 1; }
arch=$(dpkg --print-architecture)
maintainer="Vantrel maintainers <maintainers@vantrel.example>"

stage=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-deb.XXXXXX")
trap 'rm -rf -- "$stage"' EXIT
pkg="$stage/vantrel"
dbg="$stage/vantrel-dbgsym"
umask 022

DESTDIR="$pkg" cmake --install "$build" --prefix /usr >"$stage/install.log" ||
  { cat "$stage/install.log" >&2; exit 1; }

# Units where Debian 12 keeps those of packages.
mkdir -p "$pkg/lib/systemd"
mv "$pkg/usr/lib/systemd/system" "$pkg/lib/systemd/system"
rmdir "$pkg/usr/lib/systemd"
install -D -m 0644 "$root/deploy/vantrel.default" "$pkg/etc/default/vantrel"

# The binary stripped; its debug information by build ID in the dbgsym package.
server="$pkg/usr/bin/vantrel-server"
build_id=$(readelf -n "$server" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
[[ ${#build_id} -gt 2 ]] || { echo "vantrel-server has no build ID" >&2; exit 1; }
debug_file="$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
mkdir -p "$(dirname "$debug_file")"
objcopy --only-keep-debug --compress-debug-sections "$server" "$debug_file"
chmod 0644 "$debug_file"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$server"
objcopy --add-gnu-debuglink="$debug_file" "$server"

# Documentation as Debian lays it out.
gzip -9n "$pkg/usr/share/man/man8/vantrel-server.8"
doc="$pkg/usr/share/doc/vantrel"
install -m 0644 "$root/deploy/debian/copyright" "$doc/copyright"
when=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
printf 'vantrel (%s) unstable; urgency=medium\n\n  * Version %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$when" | gzip -9n > "$doc/changelog.gz"
mkdir -p "$dbg/usr/share/doc"
ln -s vantrel "$dbg/usr/share/doc/vantrel-dbgsym"

# Control data.
depends=$(cd "$stage" && mkdir -p debian && printf 'Source: vantrel\n\nPackage: vantrel\nArchitecture: any\n' > debian/control &&
          dpkg-shlibdeps -O -e"$server" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
rm -rf "$stage/debian"
mkdir -p "$pkg/DEBIAN" "$dbg/DEBIAN"
install -m 0755 "$root/deploy/debian/postinst" "$root/deploy/debian/prerm" "$root/deploy/debian/postrm" "$pkg/DEBIAN/"
echo /etc/default/vantrel > "$pkg/DEBIAN/conffiles"
size_of() { du -sk --exclude=DEBIAN "$1" | cut -f1; }
cat > "$pkg/DEBIAN/control" <<CONTROL
Package: vantrel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(size_of "$pkg")
Depends: $depends, adduser, mariadb-client | default-mysql-client
Recommends: mariadb-server
Section: net
Priority: optional
Description: inclinometer monitoring server
 The Vantrel server takes the readings of tilt sensors (inclinometers)
 over TCP, stores them in MariaDB or MySQL, raises alarms on sensor
 movement, and serves a dashboard and a JSON API over HTTP.
 .
 This package holds the server, its systemd units (the service, an
 instance template, the log clean-up and the retention timers), the
 schema with its migrations and the database scripts (migrate, backup,
 restore, retention).
CONTROL
cat > "$dbg/DEBIAN/control" <<CONTROL
Package: vantrel-dbgsym
Source: vantrel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(size_of "$dbg")
Depends: vantrel (= $version)
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: $build_id
Description: debug symbols for vantrel
CONTROL
for p in "$pkg" "$dbg"; do
  (cd "$p" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
     xargs -0r md5sum > DEBIAN/md5sums)
  chmod 0644 "$p/DEBIAN/md5sums" "$p/DEBIAN/control"
done
[[ -s "$pkg/DEBIAN/conffiles" ]] && chmod 0644 "$pkg/DEBIAN/conffiles"

fakeroot=()
[[ $(id -u) -ne 0 ]] && fakeroot=(fakeroot)
deb="$out/vantrel_${version}_${arch}.deb"
dbgdeb="$out/vantrel-dbgsym_${version}_${arch}.deb"
"${fakeroot[@]}" dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
"${fakeroot[@]}" dpkg-deb --root-owner-group -Zxz -z1 --build "$dbg" "$dbgdeb" >/dev/null
echo "built $deb ($(stat -c %s "$deb") bytes) and $dbgdeb"
