#!/usr/bin/env bash
# The manual pages as built: man renders each without a complaint, and each
# names every option that its program's --help lists.
source "$(dirname "$0")/lib.sh"

declare -A pages=(
    [ryvhost.1]="$RYVHOST run|$RYVHOST history|$RYVHOST alarms"
    [nxr-sim.1]="$NXR_SIM"
    [ryvhost.json.5]=""
)
for page in "${!pages[@]}"; do
    file=$RYV_BUILD_DIR/man/man${page##*.}/$page
    [[ -f $file ]] || { fail "not built: $file"; continue; }
    text=$(MANWIDTH=80 man --warnings -l "$file" 2>"$scratch/warnings") || fail "man $page"
    [[ -s $scratch/warnings ]] && fail "man $page: $(cat "$scratch/warnings")"
    IFS='|' read -ra commands <<<"${pages[$page]}"
    for command in "${commands[@]}"; do
        # shellcheck disable=SC2086 # the program and its command
        listed=$(help_options $command) || { fail "$command --help"; continue; }
        for option in $listed; do
            grep -qF -- "$option" <<<"$text" || fail "$page does not name $option of $command"
        done
    done
done
# Both pages that tell of the simulator name every built-in scenario it has.
builtins=$(help_builtins "$NXR_SIM") || fail "$NXR_SIM --help"
[[ -n $builtins ]] || fail "nxr-sim --help lists no built-in scenario"
for page in man1/nxr-sim.1 man5/ryvhost.json.5; do
    text=$(MANWIDTH=200 man -l "$RYV_BUILD_DIR/man/$page")
    for name in $builtins; do
        grep -qw -- "$name" <<<"$text" || fail "${page#*/} does not name the built-in scenario $name"
    done
done
# The configuration page names every member the parser takes.
for member in $(tr '\n' ' ' <"$RYV_SOURCE_DIR/ryvhost/config/site_config.cpp" | grep -oE 'only\( *\{[^}]*\}' | grep -oE '"[a-z_]+"' | tr -d '"' | sort -u); do
    grep -qw -- "$member" <<<"$(MANWIDTH=200 man -l "$RYV_BUILD_DIR/man/man5/ryvhost.json.5")" ||
        fail "ryvhost.json.5 does not name the member $member"
done
finish
