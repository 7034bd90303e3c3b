#!/usr/bin/env bash
# make install into a scratch DESTDIR, the tree then moved elsewhere (so
# nothing may point back at where it was put, nor at the build tree), and
# the installed programs run from it: the embedded default with the
# installed plug-in, and a unit of the installed example configuration on
# the installed nxr-sim over TCP.
source "$(dirname "$0")/lib.sh"

DESTDIR="$scratch/stage" cmake --install "$RYV_BUILD_DIR" --prefix /usr/local >"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install"; finish; }
mv "$scratch/stage" "$scratch/tree"
root=$scratch/tree
prefix=$root/usr/local
for file in bin/ryvhost bin/nxr-sim lib/ryvhost/nxr.so lib/ryvhost/libryv.so \
            lib/systemd/system/ryvhost.service lib/sysusers.d/ryvhost.conf etc/ryvhost/ryvhost.json \
            share/doc/ryvhost/examples/ryvhost.json share/man/man1/ryvhost.1.gz share/man/man1/nxr-sim.1.gz \
            share/man/man5/ryvhost.json.5.gz share/bash-completion/completions/ryvhost \
            share/bash-completion/completions/nxr-sim; do
    [[ -f $prefix/$file ]] || fail "not installed: $file"
done

# Run-time paths relative to each file; no RPATH of the build tree.
for file in bin/ryvhost bin/nxr-sim lib/ryvhost/nxr.so lib/ryvhost/libryv.so; do
    readelf -d "$prefix/$file" | grep -E 'R(UN)?PATH' | grep -q "$RYV_BUILD_DIR" &&
        fail "$file keeps a run-time path into the build tree"
done
# The service denies memory both writable and executable: loading the
# plug-in and the host library must not need it (no text relocations, no
# executable stack).
for file in lib/ryvhost/nxr.so lib/ryvhost/libryv.so bin/ryvhost; do
    readelf -d "$prefix/$file" | grep -q TEXTREL && fail "$file has text relocations"
    readelf -lW "$prefix/$file" | grep GNU_STACK | grep -q RWE && fail "$file wants an executable stack"
done

# The embedded default finds the installed plug-in beside the program.
run_installed run1 "$root" "embedded default" "$prefix/bin/ryvhost" run --demo --rounds 3 --lines
[[ $(timeout 30 "$prefix/bin/ryvhost" history --db "$scratch/run1/ryvhost.db" --format csv | tail -n +2 | wc -l) -eq 3 ]] ||
    fail "embedded default: 3 rounds stored"

# The installed nxr-sim on a free loopback port, and the installed example
# configuration pointed at it (and at the moved tree, and a scratch database).
"$prefix/bin/nxr-sim" --listen tcp:0 --no-pace >"$scratch/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^tcp:' "$scratch/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^tcp:127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")
[[ -n $port ]] || { cat "$scratch/sim.out"; fail "nxr-sim gave no port"; finish; }
mkdir "$scratch/run2"
sed -e "s|\"/usr/local/lib/ryvhost/nxr.so\"|\"$prefix/lib/ryvhost/nxr.so\"|" \
    -e "s|\"/var/lib/ryvhost/ryvhost.db\"|\"$scratch/run2/ryvhost.db\"|" \
    -e "s|\"/dev/ttyUSB0\"|\"tcp://127.0.0.1:$port\"|" \
    -e 's|127\.0\.0\.1:3493|127.0.0.1:0|; s|127\.0\.0\.1:8080|127.0.0.1:0|' \
    "$prefix/etc/ryvhost/ryvhost.json" >"$scratch/run2/site.json"
grep -q "$prefix/lib/ryvhost/nxr.so" "$scratch/run2/site.json" ||
    fail "the example configuration names the installed plug-in"
run_installed run2 "$root" "example configuration on nxr-sim" \
    "$prefix/bin/ryvhost" run --rounds 2 --lines --config site.json
grep -q "ups-1" "$scratch/run2.out" || fail "example configuration: no round of ups-1"

# A second install keeps the site's own configuration.
# Installed, the commands read the installed site configuration by default.
timeout 30 "$prefix/bin/ryvhost" history >"$scratch/history.out" 2>&1
grep -q "no history database at /var/lib/ryvhost/ryvhost.db" "$scratch/history.out" ||
    { cat "$scratch/history.out"; fail "history: the installed configuration's database"; }

echo '{"edited": true}' >"$root/usr/local/etc/ryvhost/ryvhost.json"
mv "$root" "$scratch/stage"
DESTDIR="$scratch/stage" cmake --install "$RYV_BUILD_DIR" --prefix /usr/local >/dev/null
grep -q edited "$scratch/stage/usr/local/etc/ryvhost/ryvhost.json" ||
    fail "a second install overwrote the site configuration"
finish
