#!/usr/bin/env bash
# The systemd unit as installed into a scratch DESTDIR: systemd-analyze
# verify finds nothing to say (with the program it starts and the manual
# pages it names taken from the DESTDIR tree), and its hardening stays at
# the exposure it was made with.
source "$(dirname "$0")/lib.sh"

DESTDIR="$scratch/stage" cmake --install "$RYV_BUILD_DIR" --prefix /usr >"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install"; finish; }
root=$scratch/stage
unit=$root/usr/lib/systemd/system/ryvhost.service
# The unit names /usr/bin/ryvhost; verify checks that it exists, so a copy
# names the DESTDIR's.
mkdir "$scratch/units"
sed "s|^ExecStart=/usr/bin/ryvhost |ExecStart=$root/usr/bin/ryvhost |" "$unit" >"$scratch/units/ryvhost.service"
grep -q "^ExecStart=$root/usr/bin/ryvhost " "$scratch/units/ryvhost.service" || fail "ExecStart not as installed"

MANPATH=$root/usr/share/man timeout 60 systemd-analyze verify "$scratch/units/ryvhost.service" \
    >"$scratch/verify.out" 2>&1
status=$?
[[ $status -eq 0 && ! -s $scratch/verify.out ]] ||
    { cat "$scratch/verify.out"; fail "systemd-analyze verify: status $status"; }

# Exposure 0 (best) to 10; the unit as made scores about 2.
timeout 60 systemd-analyze security --offline=yes --threshold=30 "$scratch/units/ryvhost.service" \
    >"$scratch/security.out" 2>&1 || { tail -5 "$scratch/security.out"; fail "exposure above 3.0"; }
finish
