#!/usr/bin/env bash
# The Debian package as `make package` makes it, by cpack from the build:
# its files, its control fields and scripts, then unpacked into a scratch
# root: the unpacked ryvhost runs the embedded default with the unpacked
# plug-in, and the package's sysusers.d entry makes its user there.
source "$(dirname "$0")/lib.sh"

deb=$(build_package "$scratch/out") || { echo "$deb"; fail "cpack"; finish; }

dpkg-deb -c "$deb" | awk '{print $6}' >"$scratch/files"
for file in ./usr/bin/ryvhost ./usr/bin/nxr-sim ./usr/lib/ryvhost/nxr.so ./usr/lib/ryvhost/libryv.so \
            ./usr/lib/systemd/system/ryvhost.service ./usr/lib/sysusers.d/ryvhost.conf \
            ./etc/ryvhost/ryvhost.json ./usr/share/doc/ryvhost/examples/ryvhost.json \
            ./usr/share/man/man1/ryvhost.1.gz ./usr/share/man/man1/nxr-sim.1.gz \
            ./usr/share/man/man5/ryvhost.json.5.gz ./usr/share/bash-completion/completions/ryvhost \
            ./usr/share/bash-completion/completions/nxr-sim ./usr/share/doc/ryvhost/copyright \
            ./usr/share/doc/ryvhost/changelog.Debian.gz; do
    grep -qxF "$file" "$scratch/files" || fail "not in the package: $file"
done
# Nothing of the build or the tests.
grep -E '_test$|/include/|\.a$' "$scratch/files" && fail "the package holds test or build files"

[[ $(dpkg-deb -f "$deb" Package) == ryvhost ]] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libjsoncpp25 libsqlite3-0 libmicrohttpd12 libmosquitto1 libsystemd0 systemd; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
        fail "Depends misses $lib: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
grep -qxF /etc/ryvhost/ryvhost.json "$scratch/control/conffiles" || fail "the site configuration is no conffile"
grep -q 'systemd-sysusers ryvhost.conf' "$scratch/control/postinst" || fail "postinst makes no user"
for script in postinst prerm postrm; do
    [[ -x $scratch/control/$script ]] || fail "no $script in the package"
done
[[ $(dpkg-deb -f "$deb" Maintainer) == "$(sed -n 's/^RYV_PACKAGE_MAINTAINER:STRING=//p' "$RYV_BUILD_DIR/CMakeCache.txt")" ]] ||
    fail "Maintainer is not the build's RYV_PACKAGE_MAINTAINER: $(dpkg-deb -f "$deb" Maintainer)"
# The configuration and unit name the package's own paths.
dpkg-deb -x "$deb" "$scratch/root"
root=$scratch/root
grep -q '"/usr/lib/ryvhost/nxr.so"' "$root/etc/ryvhost/ryvhost.json" || fail "configuration: plug-in path"
grep -qxF 'ExecStart=/usr/bin/ryvhost run --lines --config /etc/ryvhost/ryvhost.json' \
    "$root/usr/lib/systemd/system/ryvhost.service" || fail "unit: ExecStart"

run_installed run "$root" "unpacked ryvhost" "$root/usr/bin/ryvhost" run --rounds 2 --lines

# The changelog as the release notes have it, of the package's version.
zcat "$root/usr/share/doc/ryvhost/changelog.Debian.gz" >"$scratch/changelog" || fail "changelog.Debian.gz"
version=$(dpkg-deb -f "$deb" Version)
[[ $(dpkg-parsechangelog -l "$scratch/changelog" -S Version) == "$version" ]] ||
    fail "the changelog's newest entry is not $version"
grep -qF "## $version (" "$RYV_SOURCE_DIR/CHANGELOG.md" || fail "CHANGELOG.md has no $version"

mkdir -p "$root/etc"
systemd-sysusers --root="$root" ryvhost.conf 2>"$scratch/sysusers.err" ||
    { cat "$scratch/sysusers.err"; fail "systemd-sysusers"; }
grep -q '^ryvhost:x:[0-9]*:[0-9]*:ryvhost UPS monitoring host:/var/lib/ryvhost:/usr/sbin/nologin$' "$root/etc/passwd" ||
    fail "the user: $(cat "$root/etc/passwd" 2>/dev/null)"
# In dialout for the serial ports, in the unit and in a run by hand alike.
grep -q '^dialout:x:[0-9]*:\(.*,\)\?ryvhost\(,.*\)\?$' "$root/etc/group" ||
    fail "the user's groups: $(cat "$root/etc/group" 2>/dev/null)"
finish
