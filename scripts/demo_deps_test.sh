#!/usr/bin/env bash
# What `make demo` installs is enough to configure its build: the tree
# configured as `make demo` configures it (no tests, no benchmarks) finds
# nothing outside the packages of DEMO_DEPS and what they depend on. A
# find_package or find_program for the tests' packages outside their
# switch would stop the demo on a machine that has only DEMO_DEPS.
# Usage: demo_deps_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'print-demo-deps:\n\t@echo $(DEMO_DEPS)\n' >"$work/print.mk"
read -r -a demo_deps < <(make -s -C "$src" -f Makefile -f "$work/print.mk" print-demo-deps)
declare -A allowed=()
for pkg in "${demo_deps[@]}"; do
  allowed[$pkg]=1
  # Their direct dependencies: libboost-dev's headers are libboost1.74-dev's.
  for dep in $(dpkg-query -W -f='${Depends}' "$pkg" | tr ',|' '\n\n' | sed 's/(.*)//; s/:.*//'); do
    allowed[$dep]=1
  done
done

cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev -DRYV_TESTS=OFF -DRYV_BENCH=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }

failed=0
# Every path the configuration found, but CMake's own (the compiler, make).
while IFS='=' read -r entry path; do
  owners=$(dpkg -S "$path" 2>/dev/null | sed 's/: .*//' | tr ',' '\n' | sed 's/^ *//; s/:.*//')
  ok=0
  for o in $owners; do [ -n "${allowed[$o]:-}" ] && ok=1; done
  if [ "$ok" -eq 0 ]; then
    echo "FAILED: ${entry%%:*} is $path, of $(echo ${owners:-no package}), not of DEMO_DEPS" >&2
    failed=1
  fi
done < <(grep -E '^[A-Za-z0-9_]+:(PATH|FILEPATH)=/' "$work/build/CMakeCache.txt" | grep -v '^CMAKE_')
exit $failed
