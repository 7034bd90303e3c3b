#!/usr/bin/env bash
# lintian on the Debian package as `make package` makes it: no error. Its
# warnings and notes are shown, for the log.
source "$(dirname "$0")/lib.sh"

deb=$(build_package "$scratch/out") || { echo "$deb"; fail "cpack"; finish; }
# As root lintian says so on standard error; that is no finding.
lintian --fail-on error --display-info "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err"
status=$?
cat "$scratch/lintian.out"
grep -v 'running with root privileges' "$scratch/lintian.err"
[[ $status -eq 0 ]] || fail "lintian: status $status"
grep -q '^E: ' "$scratch/lintian.out" && fail "lintian reports errors"
finish
