#!/usr/bin/env bash
# The bash completion of both programs, sourced into a real bash (with
# bash-completion's helpers, as on a Debian shell) and called as readline
# would call it; and every option the programs' --help lists is offered.
source "$(dirname "$0")/lib.sh"
source /usr/share/bash-completion/bash_completion
source "$RYV_SOURCE_DIR/dist/bash-completion/ryvhost"
source "$RYV_SOURCE_DIR/dist/bash-completion/nxr-sim"
# Outside readline's completion the builtin refuses; what it sets is display only.
compopt() { :; }

# complete FUNCTION LINE: the words offered for the end of LINE, sorted,
# one line. The line is split as readline splits it (COMP_WORDBREAKS).
complete_line() {
    local function=$1 line=$2
    COMP_LINE=$line COMP_POINT=${#line}
    # Readline breaks words at ':' too, which becomes a word of its own.
    read -ra COMP_WORDS <<<"${line//:/ : }"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]:-}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
    local function=$1 line=$2 want=$3 got
    got=$(complete_line "$function" "$line")
    [[ $got == "$want" ]] || fail "'$line' offers '$got', expected '$want'"
}

touch "$scratch/site.json" "$scratch/site.txt" "$scratch/scenario.json"
cd "$scratch"

expect _ryvhost "ryvhost " "--help --version -h alarms history run"
expect _ryvhost "ryvhost hi" "history"
expect _ryvhost "ryvhost run --l" "--lines --log-level"
expect _ryvhost "ryvhost run --log-level " "debug error info notice warning"
expect _ryvhost "ryvhost run --config site" "site.json"
expect _ryvhost "ryvhost history --format j" "json"
expect _ryvhost "ryvhost history --rounds 5 --f" "--follow --format"
expect _ryvhost "ryvhost alarms --f" "--format"
expect _ryvhost "ryvhost history -n " ""
expect _nxr_sim "nxr-sim --par" "--parity"
expect _nxr_sim "nxr-sim --parity " "even none odd"
expect _nxr_sim "nxr-sim --timing " "as-recorded fast"
expect _nxr_sim "nxr-sim --faults echo,sl" "echo,slow-bytes"
expect _nxr_sim "nxr-sim --fault-at 3:bad-l" "bad-length bad-length-checksum"
expect _nxr_sim "nxr-sim --scenario scen" "scenario.json"
expect _nxr_sim "nxr-sim --listen r" "rfc2217:"
builtins=$(help_builtins "$NXR_SIM" | sort | tr '\n' ' ' | sed 's/ $//')
[[ -n $builtins ]] || fail "nxr-sim --help lists no built-in scenario"
expect _nxr_sim "nxr-sim --builtin " "$builtins"

# Every option of every command's --help is offered after that command.
offered_options() { complete_line "$1" "$2 -" | tr ' ' '\n'; }
check_help() {
    local function=$1 line=$2 listed missing
    shift 2
    listed=$(help_options "$@") || { fail "$* --help"; return; }
    missing=$(comm -23 <(sort -u <<<"$listed") <(offered_options "$function" "$line" | sort -u))
    [[ -z $missing ]] || fail "'$line' does not offer:" $missing
}
for command in run history alarms; do
    check_help _ryvhost "ryvhost $command" "$RYVHOST" "$command"
done
check_help _nxr_sim "nxr-sim" "$NXR_SIM"

finish
