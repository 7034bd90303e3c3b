#!/usr/bin/env bash
# The package's maintainer scripts as on a machine that runs systemd: in a
# mount namespace of their own, with a private /run holding
# /run/systemd/system, and the systemd helpers they call replaced by
# stand-ins that record their arguments. Each case: the script, its
# arguments, and the calls it must make, in order.
source "$(dirname "$0")/lib.sh"

if ! unshare --mount true 2>/dev/null; then
    echo "SKIP: no mount namespace here (unshare --mount needs root)"
    exit 77
fi
deb=$(build_package "$scratch/out") || { echo "$deb"; fail "cpack"; finish; }
dpkg-deb -e "$deb" "$scratch/control"

mkdir "$scratch/bin"
for helper in systemctl deb-systemd-invoke deb-systemd-helper systemd-sysusers; do
    cat >"$scratch/bin/$helper" <<STUB
#!/bin/sh
echo "$helper \$*" >>"\$RYV_CALLS"
# was-enabled answers as the case says; every other call succeeds.
[ "\$1 \$2" != "--quiet was-enabled" ] || [ -n "\${RYV_WAS_ENABLED:-}" ]
STUB
    chmod +x "$scratch/bin/$helper"
done

# run_script WAS_ENABLED SCRIPT ARGS...: the calls, one a line.
run_script() {
    local was_enabled=$1 script=$2
    shift 2
    : >"$scratch/calls"
    unshare --mount sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"' sh \
        env -u DPKG_ROOT PATH="$scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin" RYV_CALLS="$scratch/calls" \
        RYV_WAS_ENABLED="$was_enabled" "$scratch/control/$script" "$@" >"$scratch/script.out" 2>&1 ||
        { cat "$scratch/script.out"; echo "(exit status $?)"; }
    tr '\n' ';' <"$scratch/calls"
}

update="systemd-sysusers ryvhost.conf;deb-systemd-helper unmask ryvhost.service;deb-systemd-helper --quiet was-enabled ryvhost.service"
reload="systemctl --system daemon-reload"
# was-enabled | script and arguments | calls
cases=(
    "|postinst configure|$update;deb-systemd-helper update-state ryvhost.service;$reload;"
    "|postinst configure 0.1.0|$update;deb-systemd-helper update-state ryvhost.service;$reload;deb-systemd-invoke try-restart ryvhost.service;"
    "yes|postinst configure 0.1.0|$update;deb-systemd-helper enable ryvhost.service;$reload;deb-systemd-invoke try-restart ryvhost.service;"
    "|prerm upgrade 0.1.1|"
    "|prerm remove|deb-systemd-invoke stop ryvhost.service;"
    "|postrm upgrade 0.1.1|$reload;"
    "|postrm remove|deb-systemd-helper mask ryvhost.service;$reload;"
    "|postrm purge|deb-systemd-helper purge ryvhost.service;deb-systemd-helper unmask ryvhost.service;$reload;"
)
for case in "${cases[@]}"; do
    IFS='|' read -r was_enabled command want <<<"$case"
    # shellcheck disable=SC2086 # the script and its arguments
    got=$(run_script "$was_enabled" $command)
    [[ $got == "$want" ]] || fail "$command${was_enabled:+ (was enabled)}: called '$got', expected '$want'"
done
finish
