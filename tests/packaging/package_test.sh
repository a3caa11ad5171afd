#!/bin/sh
# The Debian package of this build: lintian finds no error or warning, and unpacked into a fresh
# root it holds the programs, modules, header, pkg-config file, man pages, unit and the folders
# that the maintainer scripts give their owner.
set -u
build=$1
work=$(mktemp -d /tmp/qpkgXXXXXX)
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "FAILED: cpack"; exit 1; }
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAILED: no .deb"; exit 1; }

# Errors and warnings fail the test; lintian's informational tags are shown.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
grep -v "root privileges" "$work/lintian.log"

root=$work/root
mkdir "$root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
for file in usr/bin/taskhost usr/bin/queuectl usr/lib/queue/libqueue.so usr/lib/queue/libtext_translator.so \
    usr/lib/queue/libfile_delivery.so usr/lib/queue/libvantor.so usr/include/queue/queue_translator.h \
    usr/share/pkgconfig/queue-translator.pc usr/share/man/man8/taskhost.8.gz \
    usr/share/man/man1/queuectl.1.gz usr/lib/systemd/system/taskhost.service \
    usr/share/doc/queue-task/copyright usr/share/doc/queue-task/changelog.gz; do
  [ -f "$root/$file" ] || fail "the package has no /$file"
done
for folder in etc/queue var/lib/queue; do
  [ -d "$root/$folder" ] || fail "the package has no /$folder"
done
unit=$root/usr/lib/systemd/system/taskhost.service
for line in "Type=notify" "User=queue" "ExecStart=/usr/bin/taskhost --data /var/lib/queue \$TASKHOST_OPTIONS" \
    "ExecReload=/bin/kill -HUP \$MAINPID" "Restart=on-failure" "ProtectSystem=strict" \
    "ReadWritePaths=/var/lib/queue" "NoNewPrivileges=yes" "PrivateTmp=yes"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
grep -q "^prefix=/usr$" "$root/usr/share/pkgconfig/queue-translator.pc" || fail "the pkg-config file's prefix is not /usr"
zcat "$root/usr/share/man/man8/taskhost.8.gz" | grep -q "/usr/lib/queue/libqueue.so" ||
  fail "taskhost(8) does not name the installed module"

dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e"
grep -q "^Depends:.*adduser" "$work/control/control" || fail "no dependency on adduser: $(grep Depends "$work/control/control")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q "adduser --system" "$work/control/postinst" || fail "postinst makes no system user"

echo "files of the package:"
(cd "$root" && find . -mindepth 1 | sort)
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package $(basename "$deb"): every check passed"
