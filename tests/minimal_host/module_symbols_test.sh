#!/bin/sh
# The built module's dynamic symbol table: it defines Taskstart alone, and what it needs from
# outside is the described host, site directory, date and module services and the C and C++
# runtimes, nothing else. A new undefined name is a service that a host built to the description
# does not have, and that host could not load the module.
#
#   module_symbols_test.sh build/lib/libqueue.so [instrumented]
#
# A sanitizer build's module imports the sanitizer's runtime, and the C library's functions
# through it unversioned: that symbol table is not the one that ships, and the test skips (77).
set -eu

module=$1
if [ "${2:-}" = instrumented ]; then
  echo "module_symbols_test: skipped: a sanitizer build's module imports the sanitizer's runtime"
  exit 77
fi
if [ ! -f "$module" ]; then
  echo "module_symbols_test: $module is not built" >&2
  exit 1
fi

allowed="hostPause hostNow hostDataDirectory hostTaskName hostSend hostRegisterHandlers
hostUnregisterHandlers hostLoadModule hostUnloadModule hostOpenTable hostRecordOp hostEndTask
sitesInit sitesRelease sitesSelect sitesName sitesFirstModule sitesSecondModule
dateFromTime dateText timeText GetProcAddress GetModuleFileNameA GetLastError"
# Weak references the toolchain puts in every shared object; left unresolved when absent.
toolchain="__gmon_start__ _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable"

status=0
undefined=$(nm -D --undefined-only "$module" | awk '{ print $NF }')
if [ -z "$undefined" ]; then
  echo "module_symbols_test: nm found no undefined symbol in $module" >&2
  exit 1
fi
for symbol in $undefined; do
  case $symbol in
    # The C and C++ runtimes, always imported under their version.
    *@GLIBC_[0-9]* | *@GLIBCXX_[0-9]* | *@CXXABI_[0-9]* | *@GCC_[0-9]*) continue ;;
  esac
  found=no
  for name in $allowed $toolchain; do
    if [ "$symbol" = "$name" ]; then found=yes; break; fi
  done
  if [ $found = no ]; then
    echo "module_symbols_test: $module needs $symbol, which is no described service" >&2
    status=1
  fi
done

defined=$(nm -D --defined-only "$module" | awk '{ print $NF }' | tr '\n' ' ')
if [ "$defined" != "Taskstart " ]; then
  echo "module_symbols_test: $module defines [ $defined], not Taskstart alone" >&2
  status=1
fi
exit $status
