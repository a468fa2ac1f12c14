#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: packages already present are left alone, and apt-get runs only
# when something is missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-system-dev
  libmariadb-dev libre2-dev libfmt-dev libkainjow-mustache-dev
  nlohmann-json3-dev libcurl4-openssl-dev libsystemd-dev libssl-dev
  libgtest-dev libgmock-dev
  mariadb-server mariadb-client
)
if [[ "${1:-}" == "--test" ]]; then
  # a CJK font, so that the browser test's screenshots show the Chinese texts
  packages+=(faketime tzdata chromium fonts-wqy-microhei iproute2 procps)
  # pdftoppm and pdfinfo read the report the browser test prints to PDF.
  packages+=(poppler-utils)
  # The libFuzzer targets (clang's -fsanitize=fuzzer; clang 16, since clang 14
  # cannot compile libstdc++ 12's <source_location>), the unit file check and
  # setarch for the ThreadSanitizer run.
  packages+=(clang-16 libclang-rt-16-dev systemd util-linux)
  # The real Prometheus parsers that read /metrics in the tests: promtool's
  # linter and the Python client's parser (run by Debian's python3).
  packages+=(prometheus python3-prometheus-client python3)
  # The HTTPS test makes its own CA and certificates and asks with curl.
  packages+=(openssl curl)
  # Node.js may come from elsewhere than Debian (it ships npm itself then).
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
# `make deb` and its test: dpkg-deb, dpkg-shlibdeps, objcopy/strip, lintian.
if [[ "${1:-}" == "--test" || "${1:-}" == "--deb" ]]; then
  packages+=(dpkg-dev binutils fakeroot lintian)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk procps socat valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# Debian's maintainer scripts start the services they install (here a
# system-wide MariaDB on port 3306) unless policy-rc.d answers 101: give them
# that answer for this install, and take it away afterwards. A policy the
# machine already has (containers ship one) is left as it is.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# written by install-deps.sh for one install: start no service\nexit 101\n' |
    "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
