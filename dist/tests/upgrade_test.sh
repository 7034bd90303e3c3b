#!/usr/bin/env bash
# The package installed with dpkg into a scratch root (its maintainer
# scripts run outside a chroot, told the root by DPKG_ROOT, as for a
# bootstrap), then upgraded to the same build under a later version: the
# site's edited configuration is kept and the installed version is the new
# one; then removed (the configuration stays) and purged (it goes).
source "$(dirname "$0")/lib.sh"

[[ $EUID -eq 0 ]] || { echo "SKIP: dpkg installs as root only"; exit 77; }
first=$(build_package "$scratch/first") || { echo "$first"; fail "cpack"; finish; }
version=$(dpkg-deb -f "$first" Version)
later=$version+1
second=$(build_package "$scratch/second" -D CPACK_PACKAGE_VERSION="$later") ||
    { echo "$second"; fail "cpack of $later"; finish; }
[[ $(dpkg-deb -f "$second" Version) == "$later" ]] || fail "the second package is not $later"

root=$scratch/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
# The root holds no other package, so the dependencies are not there.
dpkg_root() {
    dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
        </dev/null >>"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
installed_version() { dpkg-query --admindir="$admin" -W -f='${Status} ${Version}' ryvhost 2>/dev/null; }
config=$root/etc/ryvhost/ryvhost.json

dpkg_root -i "$first"
[[ $(installed_version) == "install ok installed $version" ]] || fail "after the first install: $(installed_version)"
grep -q '^ryvhost:' "$root/etc/passwd" || fail "postinst made no user in the root"
# Known to the unit's state, not enabled: the site names its ports first.
[[ -f $root/var/lib/systemd/deb-systemd-helper-enabled/ryvhost.service.dsh-also ]] ||
    fail "postinst recorded no state of the unit"
[[ -e $root/etc/systemd/system/multi-user.target.wants/ryvhost.service ]] && fail "the install enabled the service"
sed -i 's/"ups-1"/"machine-room"/' "$config"
grep -q '"machine-room"' "$config" || fail "the installed configuration has no ups-1 to rename"

dpkg_root -i "$second"
[[ $(installed_version) == "install ok installed $later" ]] || fail "after the upgrade: $(installed_version)"
grep -q '"machine-room"' "$config" || fail "the upgrade replaced the site's configuration"
compgen -G "$root/etc/ryvhost/*.dpkg-*" >/dev/null && fail "the upgrade left $(ls "$root/etc/ryvhost")"
cmp -s "$root/usr/share/doc/ryvhost/examples/ryvhost.json" <(dpkg-deb --fsys-tarfile "$second" |
    tar -xO ./usr/share/doc/ryvhost/examples/ryvhost.json) || fail "the example is not the new package's"

dpkg_root -r ryvhost
[[ -f $root/usr/bin/ryvhost ]] && fail "removal left /usr/bin/ryvhost"
grep -q '"machine-room"' "$config" || fail "removal (without purge) lost the site's configuration"
[[ -e $root/var/lib/systemd/deb-systemd-helper-masked/ryvhost.service ]] || fail "removal did not mask the unit"
dpkg_root -P ryvhost
[[ -e $config ]] && fail "purge left the site's configuration"
[[ $(installed_version) != *" installed "* ]] || fail "after the purge: $(installed_version)"
finish
