#!/bin/sh
# package_docs.sh OUT_DIR LICENSE CHANGELOG_MD MAINTAINER: the package's
# copyright (machine-readable, the licence text from LICENSE) and
# changelog.Debian.gz (from CHANGELOG.md's "## VERSION (YYYY-MM-DD)"
# sections and their "- " lines) into OUT_DIR.
set -eu
out=$1 license=$2 changelog=$3 maintainer=$4
mkdir -p "$out"

{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: ryvhost"
    echo
    echo "Files: *"
    sed -n 's/^Copyright (c) /Copyright: /p' "$license"
    echo "License: Expat"
    # The text after the copyright line, as the format wants it: each line
    # indented, an empty one as " .".
    sed '1,/^Copyright (c) /d' "$license" | sed '/./,$!d' | sed 's/^$/./; s/^/ /'
} >"$out/copyright.new"
mv "$out/copyright.new" "$out/copyright"

# One entry per release, newest first as in CHANGELOG.md; items wrapped
# to 80 columns. The entry's time is the release day's midnight (UTC), so
# that a rebuild makes the same file.
awk -v maintainer="$maintainer" '
    function close_entry() {
        if (version == "") return
        cmd = "date -u -R -d " day
        cmd | getline stamp
        close(cmd)
        printf "\n -- %s  %s\n", maintainer, stamp
    }
    function item(text,    n, words, i, line) {
        n = split(text, words, " ")
        line = "  *"
        for (i = 1; i <= n; i++) {
            if (length(line) + 1 + length(words[i]) > 80) { print line; line = "   " }
            line = line " " words[i]
        }
        print line
    }
    /^## / {
        close_entry()
        version = $2
        day = $3
        gsub(/[()]/, "", day)
        if (version !~ /^[0-9][0-9A-Za-z.+~-]*$/ || day !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/) {
            print "CHANGELOG.md: not \"## VERSION (YYYY-MM-DD)\": " $0 >"/dev/stderr"
            failed = 1; exit 1
        }
        printf "%sryvhost (%s) unstable; urgency=medium\n\n", (entries++ ? "\n" : ""), version
        next
    }
    /^- / && version != "" { item(substr($0, 3)) }
    END { if (!failed) close_entry() }
' "$changelog" >"$out/changelog.Debian"
gzip -9nf "$out/changelog.Debian"
