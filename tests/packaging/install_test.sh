#!/bin/sh
# The build installed into a temporary prefix: the files where the layout says, the programs
# running the installed module and translators from there, the unit accepted by systemd, and a
# translator compiled against the installed header through pkg-config.
set -u
build=$1
work=$(mktemp -d /tmp/qinstXXXXXX)
prefix=$work/usr
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
cleanup() {
  [ -S "$work/data/taskhost.sock" ] && "$prefix/bin/queuectl" --data "$work/data" stop >/dev/null 2>&1
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; exit 1; }

for file in bin/taskhost bin/queuectl lib/queue/libqueue.so lib/queue/libtext_translator.so \
    lib/queue/libfile_delivery.so lib/queue/libvantor.so lib/queue/librecman.so lib/queue/librecman_postgres.so \
    lib/queue/libsites.so lib/queue/libdatetime.so include/queue/queue_translator.h \
    share/pkgconfig/queue-translator.pc share/man/man8/taskhost.8.gz share/man/man1/queuectl.1.gz \
    lib/systemd/system/taskhost.service share/doc/queue-task/copyright; do
  [ -f "$prefix/$file" ] || fail "no $file in the prefix"
done
[ -e "$prefix/etc" ] && fail "make install wrote etc/ into the prefix (only the package brings /etc/queue)"

# The installed programs load the installed libraries, not the build tree's.
for program in taskhost queuectl; do
  loaded=$(ldd "$prefix/bin/$program" | awk '/libvantor.so =>/ { print $3 }')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$prefix/lib/queue/libvantor.so")" ] ||
    fail "$program does not load libvantor.so from $prefix/lib/queue: $(ldd "$prefix/bin/$program" | grep vantor)"
done

# The whole flow from the installed tree: init names the installed translators, taskhost runs the
# installed queue module by default.
data=$work/data
q() { "$prefix/bin/queuectl" --data "$data" "$@"; }
"$prefix/bin/queuectl" init "$data" >/dev/null || fail "queuectl init"
grep -q "first_module = \"$prefix/lib/queue/libtext_translator.so\"" "$data/SITES.toml" ||
  fail "the generated SITES.toml does not name $prefix/lib/queue: $(grep module "$data/SITES.toml")"
q site add 1 "North clinic" "$prefix/lib/queue/libtext_translator.so" --info "dir=$work/north" >/dev/null || fail "site add"
q enqueue --site 1 --type file-request >/dev/null || fail "enqueue"
"$prefix/bin/taskhost" --data "$data" >"$work/taskhost.log" 2>&1 &
for _ in $(seq 100); do grep -q "taskhost: running" "$work/taskhost.log" && break; sleep 0.1; done
grep -q "taskhost: running QUEUE_S" "$work/taskhost.log" || fail "the installed taskhost did not start: $(cat "$work/taskhost.log")"
q scan >/dev/null
for _ in $(seq 100); do q heads | grep -q "output-ready" && break; sleep 0.1; done
q heads | grep -q "state 8 output-ready" || fail "site 1 was not worked: $(q heads) $(cat "$work/taskhost.log")"
q stop >/dev/null
wait
grep -q "taskhost: QUEUE_S: result 5" "$work/taskhost.log" || fail "taskhost did not stop cleanly: $(cat "$work/taskhost.log")"

# A translator author's build against the installed header.
export PKG_CONFIG_PATH="$prefix/share/pkgconfig"
cflags=$(pkg-config --cflags queue-translator) || fail "pkg-config --cflags queue-translator"
cflags=$(echo $cflags)
[ "$cflags" = "-I$prefix/include/queue" ] || fail "pkg-config --cflags: $cflags"
[ "$(pkg-config --variable=translatordir queue-translator)" = "$prefix/lib/queue" ] ||
  fail "translatordir: $(pkg-config --variable=translatordir queue-translator)"
cat >"$work/mine.c" <<'C'
#include <queue_translator.h>
int32_t dll_open_(void *siteInfo, uint32_t *context) { (void)siteInfo; *context = ITEM_READY; return 0; }
int32_t dll_close_(uint32_t context) { (void)context; return 0; }
C
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror -shared -fPIC $cflags -o "$work/libmine.so" "$work/mine.c" || fail "a translator does not build against the installed header"

# systemd takes the unit as installed (its programs exist under this prefix).
if ! systemd-analyze verify --man=no "$prefix/lib/systemd/system/taskhost.service" >"$work/verify.log" 2>&1; then
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi
[ -s "$work/verify.log" ] && fail "systemd-analyze verify warned: $(cat "$work/verify.log")"
# The sandbox, as systemd rates it: exposure at most 2.5 of 10 (it is 1.6 with the unit's options;
# dropping ProtectSystem, NoNewPrivileges, the system-call filter and the capability bounds makes
# it 5.3).
if ! systemd-analyze security --offline=true --threshold=25 "$prefix/lib/systemd/system/taskhost.service" >"$work/security.log" 2>&1; then
  fail "systemd-analyze security: $(tail -n 1 "$work/security.log")"
fi
tail -n 1 "$work/security.log"
grep -q "^ExecStart=$prefix/bin/taskhost --data /var/lib/queue" "$prefix/lib/systemd/system/taskhost.service" ||
  fail "the unit does not run $prefix/bin/taskhost"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install into $prefix: every check passed"
