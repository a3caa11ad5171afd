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
# The packaged programs and libraries search only the package's own folders.
sh "$(dirname "$0")/runpath_test.sh" --installed "$root" >"$work/runpath.log" 2>&1 ||
  fail "library search paths: $(cat "$work/runpath.log")"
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
    "ReadWritePaths=/var/lib/queue" "NoNewPrivileges=yes" "PrivateTmp=yes" "MemoryMax=512M"; do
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

# dpkg -i into a fresh root: an overlay of this system, thrown away after, so the maintainer
# scripts run for real (system user, folders, tables, site file) without touching the machine.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  mkdir -p "$work/upper" "$work/overlay" "$work/merged"
  unshare -m sh -c '
    set -e
    work=$1 deb=$2 script=$3
    mount -t tmpfs tmpfs "$work/overlay"
    mkdir "$work/overlay/upper" "$work/overlay/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$work/merged"
    mount --bind /proc "$work/merged/proc"
    mount --bind /dev "$work/merged/dev"
    mkdir -p "$work/merged/tmp/pkg"
    cp "$deb" "$work/merged/tmp/pkg/q.deb"
    cp "$script" "$work/merged/tmp/pkg/in_root.sh"
    chroot "$work/merged" sh /tmp/pkg/in_root.sh
  ' sh "$work" "$deb" "$(dirname "$0")/in_root.sh" >"$work/chroot.log" 2>&1 ||
    fail "dpkg -i into a fresh root: $(cat "$work/chroot.log")"
  for expected in "uid=" "/var/lib/queue queue:queue 750" "/etc/queue root:root 755" \
      "/var/lib/queue/QHEAD.DBF queue:queue" "/etc/queue/taskhost.env root:root 644" \
      "/tmp/pkg/victim root:root 600" "victim: root's own; planted link: /tmp/pkg/victim" \
      "/var/lib/queue/SITES.toml queue:queue regular file" \
      "first_module = \"/usr/lib/queue/libtext_translator.so\"" "state 8 output-ready" \
      "after site add: /var/lib/queue/SITES.toml queue:queue regular file" \
      "taskhost: QUEUE_S: result 5" "taskhost.service -> /lib/systemd/system/taskhost.service" \
      "queue-task: the site file moved to /var/lib/queue/SITES.toml" \
      "after the upgrade: /var/lib/queue/SITES.toml queue:queue regular file" \
      "after the upgrade: reference = 1" "after the upgrade, /etc/queue holds: taskhost.env "; do
    grep -qF "$expected" "$work/chroot.log" || fail "installed into a fresh root, no \"$expected\": $(cat "$work/chroot.log")"
  done
  # Purge keeps the laboratory's data.
  grep "^left after purge:" "$work/chroot.log" | grep -q " QHEAD.DBF .*SITES.toml" ||
    fail "purge took the tables or the site file: $(grep "^left after purge" "$work/chroot.log")"
  echo "dpkg -i into a fresh root:"
  cat "$work/chroot.log"
else
  echo "not root: the install into a fresh root is left out"
fi

echo "files of the package:"
(cd "$root" && find . -mindepth 1 | sort)
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package $(basename "$deb"): every check passed"
