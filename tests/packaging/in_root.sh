#!/bin/sh
# Run inside a fresh root by package_test.sh: install the package, look at what its maintainer
# scripts made, work one site with the installed programs as the service's user, purge.
set -e
export LC_ALL=C
# A link planted as the site file in /etc/queue (where earlier versions kept it, writable by the
# service's user), to a file of root's: configuring leaves the file as it was.
mkdir -p /etc/queue
echo "root's own" >/tmp/pkg/victim
chmod 0600 /tmp/pkg/victim
ln -s /tmp/pkg/victim /etc/queue/SITES.toml
dpkg -i /tmp/pkg/q.deb
id queue
stat -c "%n %U:%G %a" /var/lib/queue /etc/queue /var/lib/queue/QHEAD.DBF /etc/queue/taskhost.env \
  /tmp/pkg/victim
echo "victim: $(cat /tmp/pkg/victim); planted link: $(readlink /etc/queue/SITES.toml)"
stat -c "%n %U:%G %F" /var/lib/queue/SITES.toml
grep "first_module = " /var/lib/queue/SITES.toml

cd /var/lib/queue
as_queue() { runuser -u queue -- "$@"; }
as_queue queuectl --data /var/lib/queue site add 1 North /usr/lib/queue/libtext_translator.so \
  --info dir=/var/lib/queue/north
as_queue queuectl --data /var/lib/queue enqueue --site 1 --type file-request
as_queue taskhost --data /var/lib/queue >/tmp/pkg/taskhost.log 2>&1 &
host=$!
# A failed step must not leave the host running (it would keep the fresh root mounted).
trap 'kill "$host" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "taskhost: running" /tmp/pkg/taskhost.log && break; sleep 0.1; done
as_queue queuectl --data /var/lib/queue scan
for _ in $(seq 100); do
  as_queue queuectl --data /var/lib/queue heads | grep -q output-ready && break
  sleep 0.1
done
as_queue queuectl --data /var/lib/queue heads | grep "state"
stat -c "after site add: %n %U:%G %F" /var/lib/queue/SITES.toml
as_queue queuectl --data /var/lib/queue stop
wait
cat /tmp/pkg/taskhost.log

# The layout of earlier versions: the site file in /etc/queue, linked from the data directory. A
# configure moves its text into the data directory.
rm /etc/queue/SITES.toml
mv /var/lib/queue/SITES.toml /etc/queue/SITES.toml
ln -s /etc/queue/SITES.toml /var/lib/queue/SITES.toml
dpkg -i /tmp/pkg/q.deb
stat -c "after the upgrade: %n %U:%G %F" /var/lib/queue/SITES.toml
grep "^reference = " /var/lib/queue/SITES.toml | sed 's/^/after the upgrade: /'
echo "after the upgrade, /etc/queue holds: $(ls /etc/queue | tr '\n' ' ')"
dpkg --purge queue-task
echo "left after purge: $(ls /var/lib/queue | tr '\n' ' ')"
