#!/usr/bin/env bash
# ensure-deps.sh as someone who is not root meets it: nothing to do; a
# package that is not installed (the apt-get line to run, with no sudo
# assumed); a build tool that is installed but not on PATH. Run as root,
# the script is run as user nobody.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$(dirname "$0")/ensure-deps.sh" "$work/"
# The system's PATH without cmake.
mkdir "$work/bin"
for f in /usr/bin/*; do
  [ "${f##*/}" = cmake ] || ln -s "$f" "$work/bin/"
done

as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
  else
    "$@"
  fi
}

failed=0
# expect STATUS TEXT PATH PACKAGE...: the exit status, and a line of the
# output that is TEXT (no output at all for an empty TEXT).
expect() {
  local status=$1 text=$2 path=$3 out got=0
  shift 3
  out=$(as_user /usr/bin/env PATH="$path" /bin/bash "$work/ensure-deps.sh" "$@" 2>&1) || got=$?
  if [ "$got" -ne "$status" ] ||
     { [ -z "$text" ] && [ -n "$out" ]; } ||
     { [ -n "$text" ] && ! grep -qxF -- "$text" <<<"$out"; } ||
     grep -q sudo <<<"$out"; then
    echo "FAILED: $* with PATH=$path: status $got (wanted $status), output:" >&2
    echo "$out" >&2
    failed=1
  fi
}

expect 0 "" /usr/bin:/bin cmake g++ bash
expect 1 "  apt-get install -y ryv-no-such-package ryv-nor-this" /usr/bin:/bin \
  cmake ryv-no-such-package g++ ryv-nor-this
expect 1 "missing packages: ryv-no-such-package" /usr/bin:/bin ryv-no-such-package
expect 1 "installed, but not found on PATH ($work/bin): cmake (package cmake)" "$work/bin" \
  cmake g++
exit $failed
