# What the tests of dist/ share: a scratch folder removed at the end,
# programs stopped by pid, and a failure count.
set -uo pipefail
failures=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ryv-dist-XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...: the command must succeed
    local what=$1
    shift
    "$@" || fail "$what"
}
finish() {
    [[ $failures -eq 0 ]] && echo "all checks passed"
    exit $((failures > 0))
}

# Whether every library of this project that the process loaded (the
# dynamic loader's own report, LD_DEBUG=files, in LOG) came from under ROOT,
# the plug-in among them.
loaded_only_from() {
    local root=$1 log=$2 ours file
    ours=$(sed -n 's/.*calling init: \(.*\(libryv\|nxr\)\.so\)$/\1/p' "$log" | sort -u)
    grep -q '/nxr\.so$' <<<"$ours" || { echo "the plug-in was not loaded"; return 1; }
    for file in $ours; do
        [[ $file == "$root"/* ]] || { echo "loaded $file, outside $root"; return 1; }
    done
}

# run_installed NAME ROOT WHAT PROGRAM ARGS...: runs the program in
# $scratch/NAME (made when missing) under the loader's report, its output in
# $scratch/NAME.out; it must end with status 0 having loaded this project's
# libraries from under ROOT only. WHAT names the run in failures.
run_installed() {
    local name=$1 root=$2 what=$3 status
    shift 3
    mkdir -p "$scratch/$name"
    (cd "$scratch/$name" && LD_DEBUG=files LD_DEBUG_OUTPUT="$scratch/ld-$name" \
        timeout 60 "$@" >"$scratch/$name.out" 2>&1)
    status=$?
    [[ $status -eq 0 ]] || { cat "$scratch/$name.out"; fail "$what: exit status $status"; }
    check "$what: loaded from $root" loaded_only_from "$root" <(cat "$scratch/ld-$name".*)
}

# The options a program's --help lists (ARGS: the program and its command),
# one a line; fails when the program does not run.
help_options() {
    local help
    help=$("$@" --help) || return 1
    grep -oE '^ +(-[a-z],)?--[a-z0-9-]+' <<<"$help" | sed 's/^ *//; s/,/\n/'
}

# The built-in scenarios nxr-sim's --help lists under --builtin (ARGS: the
# program), one a line.
help_builtins() {
    local help
    help=$("$@" --help) || return 1
    sed -n '/^ *--builtin /,/^ *-/{/^ *-/d; s/^ *\([a-z-]*\): .*/\1/p}' <<<"$help"
}

# build_package DIR [-D CPACK_VARIABLE=VALUE...]: the Debian package as
# `make package` makes it, by cpack from the build into DIR; prints the
# package's path. Fails, with cpack's output, when there is none.
build_package() {
    local dir=$1 deb
    shift
    (cd "$RYV_BUILD_DIR" && cpack -G DEB -B "$dir" "$@") >"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
    deb=$(echo "$dir"/ryvhost_*.deb)
    [[ -f $deb ]] || { echo "no package in $dir"; return 1; }
    echo "$deb"
}
