#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# As root it uses apt-get; otherwise it prints the exact command and fails.
# A build tool's package must also have put its command on PATH.
set -euo pipefail

# package -> the command it puts on PATH
declare -A tool=(
  [cmake]=cmake [ninja-build]=ninja [g++]=g++ [pkg-config]=pkg-config
  [clang-14]=clang++-14 [clang-format]=clang-format
)

installed() {
  command -v dpkg-query >/dev/null &&
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Fails, naming them, when tools of installed packages are not on PATH.
check_path() {
  local off=()
  for pkg in "$@"; do
    if [ -n "${tool[$pkg]:-}" ] && ! command -v "${tool[$pkg]}" >/dev/null; then
      off+=("${tool[$pkg]} (package $pkg)")
    fi
  done
  [ ${#off[@]} -eq 0 ] && return 0
  echo "installed, but not found on PATH ($PATH): ${off[*]}" >&2
  exit 1
}

missing=()
for pkg in "$@"; do
  installed "$pkg" || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  check_path "$@"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  # No sudo assumed: the line is for whoever may run apt-get as root.
  echo "missing packages: ${missing[*]}" >&2
  echo "install them as root, then run make again:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
check_path "$@"
