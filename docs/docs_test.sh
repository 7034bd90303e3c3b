#!/usr/bin/env bash
# The manual's shape. The README stays a front door; every relative link of
# the README and the guides leads to a file, and a heading, that exist; and
# each reference row (a setting, a fault kind, an option, an exit status) is
# tabled once, with the manual pages holding the reference: a guide's table
# repeats no row of theirs, the guides explain and link there.
#
# docs_test.sh ROOT checks the tree at ROOT. With no argument it checks this
# tree, then copies of it with one fault each, which it must refuse.
set -uo pipefail

readonly max_readme_lines=250

# One record per line, fields separated by tabs, of every Markdown and
# scdoc file given:
#   link FILE LINE TARGET       a relative link of a Markdown file
#   heading FILE SLUG           a Markdown heading, as its link anchor
#   row FILE LINE HEADER KEY    a table row: its table's first header cell
#                               and a name its first cell holds
#   term FILE LINE KEY          a name a manual page defines in a list
scan() {
    awk '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    # The names a first cell or a term holds, "a, b" being two, without the
    # markup around them; a term by its first word, as an option is named
    # without its argument (*--config* _FILE_). A table cell names something
    # only when it is nothing but names: in Markdown one word or each name in
    # backticks, in scdoc each a word; a cell of prose is no name.
    function names(cell, kind, header, at,    parts, n, i, word) {
        if (at == "") at = FNR
        cell = trim(cell)
        if (kind == "row" && !scd && cell !~ /^`[^`]+`(, `[^`]+`)*$/ && cell !~ /^[^ ]+$/) return
        if (kind == "row" && scd && cell !~ /^[^ ]+(, [^ ]+)*$/) return
        n = split(cell, parts, /, /)
        for (i = 1; i <= n; i++) {
            word = trim(parts[i])
            if (kind == "term") sub(/[ \t].*/, "", word)
            gsub(/^[`*_"]+|[`*_"]+$/, "", word)
            if (word == "") continue
            if (kind == "row") printf "row\t%s\t%d\t%s\t%s\n", FILENAME, at, header, word
            else printf "term\t%s\t%d\t%s\n", FILENAME, at, word
        }
    }
    function header_name(cell) { cell = trim(cell); gsub(/[`*]/, "", cell); return tolower(cell) }
    FNR == 1 { fenced = 0; in_table = 0; previous = ""; scd = FILENAME ~ /\.scd$/ }
    /^```/ { fenced = !fenced; previous = ""; next }
    fenced { next }
    !scd {
        if ($0 ~ /^\|/) {
            split($0, cells, "|")
            if (!in_table) { in_table = 1; header = header_name(cells[2]) }
            else if ($0 !~ /^\|[-: |]+$/) names(cells[2], "row", header)
            next
        }
        in_table = 0
        if (match($0, /^#+ /)) {
            slug = tolower(substr($0, RLENGTH + 1))
            gsub(/[^a-z0-9 _-]/, "", slug)
            gsub(/ /, "-", slug)
            printf "heading\t%s\t%s\n", FILENAME, slug
        }
        line = $0
        gsub(/`[^`]*`/, "", line)
        while (match(line, /\]\([^)]*\)/)) {
            target = substr(line, RSTART + 2, RLENGTH - 3)
            sub(/ .*/, "", target)
            line = substr(line, RSTART + RLENGTH)
            if (target !~ /^[a-z]+:/) printf "link\t%s\t%d\t%s\n", FILENAME, FNR, target
        }
        next
    }
    # scdoc: a table begins at a row whose first character is [, | or ],
    # then an alignment; its first row is the header, a row begins with |.
    $0 == "" { in_table = 0; previous = ""; next }
    in_table { if ($0 ~ /^\|/) names(substr($0, 3), "row", header); next }
    previous == "" && index("[|]", substr($0, 1, 1)) && index("[-]<=> ", substr($0, 2, 1)) &&
        substr($0, 3, 1) == " " { in_table = 1; header = header_name(substr($0, 3)); next }
    /^\t/ { if (previous ~ /^[*_]/) names(previous, "term", "", FNR - 1); previous = ""; next }
    { previous = $0 }
    ' "$@"
}

check_tree() {
    local root=$1 failures=0 records
    fault() {
        echo "FAIL: $*"
        failures=$((failures + 1))
    }
    cd "$root" || return 1
    local readme_lines
    readme_lines=$(wc -l <README.md)
    ((readme_lines <= max_readme_lines)) ||
        fault "README.md has $readme_lines lines, more than the $max_readme_lines of a front door"

    records=$(scan README.md docs/*.md docs/man/*.scd)

    local kind file line target path anchor
    while IFS=$'\t' read -r kind file line target; do
        path=${target%%#*}
        anchor=
        [[ $target == *#* ]] && anchor=${target#*#}
        if [[ -n $path ]]; then
            path=$(dirname "$file")/$path
            [[ -f $path ]] || { fault "$file:$line: links to $target, which is no file"; continue; }
        else
            path=$file
        fi
        path=$(realpath --relative-to=. "$path")
        if [[ -n $anchor && $path == *.md ]] &&
            ! grep -qxF "heading"$'\t'"$path"$'\t'"$anchor" <<<"$records"; then
            fault "$file:$line: links to $target, a heading $path does not have"
        fi
    done < <(grep $'^link\t' <<<"$records")

    # Each row once within its kind of table, across every file.
    local duplicates
    duplicates=$(grep $'^row\t' <<<"$records" |
        awk -F'\t' '{ key = $4 "\t" $5; if (key in seen) print seen[key] " and " $2 ":" $3 ": " $5 " (" $4 ") tabled twice"; else seen[key] = $2 ":" $3 }')
    [[ -z $duplicates ]] || while read -r duplicate; do fault "$duplicate"; done <<<"$duplicates"

    # The manual pages own the reference: a guide's table repeats none of it.
    local repeated
    repeated=$(awk -F'\t' '
        NR == FNR {
            if ($2 ~ /\.scd$/ && $1 == "row") reference[$5] = $2
            if ($2 ~ /\.scd$/ && $1 == "term") reference[$4] = $2
            next
        }
        $1 == "row" && $2 !~ /\.scd$/ && ($5 in reference) { print $2 ":" $3 ": " $5 " is tabled here and in " reference[$5] }
        ' <(printf '%s\n' "$records") <(printf '%s\n' "$records"))
    [[ -z $repeated ]] || while read -r line; do fault "$line"; done <<<"$repeated"

    # The scanner sees the reference, or the checks above would pass on nothing.
    local page
    for page in docs/man/*.scd; do
        grep -q $'^term\t'"$page"$'\t' <<<"$records" || fault "$page: no defined names found"
    done
    grep -q $'^row\tdocs/man/ryvhost.json.5.scd\t[0-9]*\tsetting\tport.parity$' <<<"$records" ||
        fault "docs/man/ryvhost.json.5.scd: the transport's table was not found"

    return $((failures > 0))
}

if [[ $# -gt 0 ]]; then
    check_tree "$1"
    exit
fi

here=$(cd "$(dirname "$0")/.." && pwd)
(check_tree "$here") || exit 1
echo "the tree passes"

# Copies of the tree with one fault each: every one must be refused, and
# for the fault put in.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ryv-docs-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
refused=0
expect_refused() {  # expect_refused NAME EXPECTED-MESSAGE EDIT...
    local name=$1 expected=$2 copy=$scratch/$1 output
    shift 2
    mkdir -p "$copy/docs"
    cp "$here/README.md" "$copy/"
    cp -r "$here/docs/." "$copy/docs/"
    (cd "$copy" && "$@") || { echo "FAIL: $name: the edit failed"; refused=1; return; }
    if output=$(check_tree "$copy" 2>&1); then
        echo "FAIL: $name: the checker passed a tree it must refuse"
        refused=1
    elif ! grep -qF -- "$expected" <<<"$output"; then
        echo "FAIL: $name: refused, but not for \"$expected\":"
        echo "$output"
        refused=1
    fi
}
expect_refused long-readme "more than the 250 of a front door" \
    sh -c 'yes "one more line" | head -251 >>README.md'
expect_refused missing-file "links to docs/no-such.md, which is no file" \
    sh -c 'echo "[gone](docs/no-such.md)" >>README.md'
expect_refused missing-heading "a heading docs/nut.md does not have" \
    sh -c 'echo "[gone](nut.md#no-such-heading)" >>docs/mqtt.md'
expect_refused setting-in-a-guide "retries is tabled here and in docs/man/ryvhost.json.5.scd" \
    sh -c 'printf "\n| name | default |\n|---|---|\n| \`retries\` | 3 |\n" >>docs/transport.md'
expect_refused member-in-a-guide "history.database is tabled here and in docs/man/ryvhost.json.5.scd" \
    sh -c 'printf "\n| member | default |\n|---|---|\n| \`history.database\` | ryvhost.db |\n" >>docs/history.md'
expect_refused exit-status-in-a-guide "tabled here and in docs/man/ryvhost.1.scd" \
    sh -c 'printf "\n| status | when |\n|---|---|\n| 2 | the program could not start |\n" >>docs/running.md'
expect_refused row-twice "widget (part) tabled twice" \
    sh -c 'printf "\n| part | what |\n|---|---|\n| \`widget\` | one |\n| \`widget\` | again |\n" >>docs/design.md'
expect_refused fault-kind-twice-in-pages "noise (kind) tabled twice" \
    sed -i 's/^|  split$/|  noise/' docs/man/nxr-sim.1.scd
[[ $refused -eq 0 ]] || exit 1
echo "every faulty copy is refused"
