#!/bin/sh
# The library search paths (RUNPATH and RPATH) of every program and library the build makes, as
# the build tree holds them and as `cmake --install` (DESTDIR and prefix, as the package is made)
# leaves them. An entry that is empty or relative without $ORIGIN is taken from the working
# directory of whoever runs the program: a library planted there would be loaded. In the build
# tree an absolute entry lies inside the build folder; installed, every entry is $ORIGIN-based and
# stays inside the installed tree. And taskhost and queuectl, run from a folder holding a library
# of each name they need, load none of those.
#
#   runpath_test.sh BUILD               the build tree and an install of it
#   runpath_test.sh --installed ROOT    a tree as installed (the unpacked package)
set -u -f
failures=0
checked=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' \n')" = "177ELF" ]; }

# check_tree FOLDER MODE LIMIT: $ORIGIN entries resolve under LIMIT; MODE "build" also allows
# absolute entries under LIMIT, "installed" none.
check_tree() {
  folder=$1 mode=$2 limit=$3
  # Paths without blanks: the build's own file names.
  for file in $(find "$folder" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) | sort); do
    is_elf "$file" || continue
    checked=$((checked + 1))
    readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*: \[\(.*\)\]$/\1 \2/p' >"$work/paths"
    while read -r kind value; do
      case "$value" in
        :* | *: | *::*) fail "$file: $kind \"$value\" has an empty entry (the working directory)" ;;
      esac
      old_ifs=$IFS
      IFS=:
      for entry in $value; do
        IFS=$old_ifs
        [ -n "$entry" ] || continue
        case "$entry" in
          '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*)
            rest=${entry#'$ORIGIN'}
            rest=${rest#'${ORIGIN}'}
            resolved=$(realpath -m "$(dirname "$file")/$rest")
            case "$resolved/" in
              "$limit"/*) ;;
              *) fail "$file: $kind entry $entry leads out of $limit, to $resolved" ;;
            esac
            ;;
          /*)
            if [ "$mode" = installed ]; then
              fail "$file: $kind entry $entry is a fixed folder, not one of the installed tree"
            else
              case "$entry/" in
                "$limit"/*) ;;
                *) fail "$file: $kind entry $entry is outside the build folder $limit" ;;
              esac
            fi
            ;;
          *) fail "$file: $kind entry \"$entry\" is relative to the working directory" ;;
        esac
      done
      IFS=$old_ifs
    done <"$work/paths"
  done
}

work=$(mktemp -d /tmp/qrpathXXXXXX)
trap 'rm -rf "$work"' EXIT

# The check itself first, on small libraries linked with each kind of entry it must refuse and
# one it must accept: "search path|mode|what the refusal says, or - when accepted". The library
# lies in sub/lib, the limit is sub.
echo 'int f(void) { return 0; }' >"$work/f.c"
for case in '$ORIGIN:|build|empty entry' ':$ORIGIN|installed|empty entry' \
    '$ORIGIN::$ORIGIN/..|build|empty entry' 'lib|build|relative to the working directory' \
    '../lib|installed|relative to the working directory' '/opt/elsewhere|build|outside the build folder' \
    '/opt/elsewhere|installed|a fixed folder' '$ORIGIN/../..|installed|leads out of' \
    '${ORIGIN}/../..|build|leads out of' '$ORIGIN/..:$ORIGIN|installed|-'; do
  path=${case%%|*} rest=${case#*|}
  mode=${rest%%|*} expected=${rest#*|}
  mkdir -p "$work/case/sub/lib"
  cc -shared -fPIC -Wl,--enable-new-dtags -Wl,-rpath,"$path" -o "$work/case/sub/lib/libf.so" "$work/f.c" ||
    { fail "cc for $path"; continue; }
  before=$failures
  check_tree "$work/case/sub" "$mode" "$work/case/sub" >"$work/case.log"
  caught=$((failures - before))
  failures=$before
  if [ "$expected" = "-" ]; then
    [ "$caught" -eq 0 ] || fail "the check refused \"$path\" ($mode): $(cat "$work/case.log")"
  else
    grep -qF "$expected" "$work/case.log" || fail "the check did not say \"$expected\" of \"$path\" ($mode): $(cat "$work/case.log")"
  fi
  rm -rf "$work/case"
done
checked=0

if [ "${1:-}" = "--installed" ]; then
  root=$(realpath "$2")
  check_tree "$root" installed "$root"
  [ "$checked" -gt 0 ] || fail "no program or library under $root"
else
  build=$(realpath "$1")
  check_tree "$build/bin" build "$build"
  check_tree "$build/lib" build "$build"
  built=$checked
  [ "$built" -gt 0 ] || fail "no program or library in $build/bin or $build/lib"
  # What the finding was: a library of the programs' own name planted in the folder they are run
  # from. The loader must find every library elsewhere (ldd answers as the loader would; a library
  # found through an empty entry shows as a bare name, without "=> /...").
  mkdir "$work/plant"
  for program in taskhost queuectl; do
    for needed in $(readelf -d "$build/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      case "$needed" in libc.so.* | ld-linux*) continue ;; esac
      cc -shared -fPIC -Wl,-soname,"$needed" -o "$work/plant/$needed" "$work/f.c" || fail "cc for $needed"
    done
  done
  for program in taskhost queuectl; do
    (cd "$work/plant" && ldd "$build/bin/$program") >"$work/ldd.log" 2>&1
    for needed in $(ls "$work/plant"); do
      line=$(awk -v name="$needed" '$1 == name' "$work/ldd.log" | head -n 1)
      [ -z "$line" ] && continue
      case "$line" in
        *"=> $work/plant/"* | *"=> ./"*) fail "$program run from a folder holding $needed loads that one: $line" ;;
        *"=> /"*) ;;
        *) fail "$program run from a folder holding $needed loads that one: $line" ;;
      esac
    done
  done
  # As the package's staging is made: a prefix under DESTDIR.
  DESTDIR="$work/dest" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
  [ -x "$work/dest/usr/bin/taskhost" ] || fail "the install holds no usr/bin/taskhost"
  check_tree "$work/dest" installed "$work/dest"
  [ "$checked" -gt "$built" ] || fail "no program or library in the install"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed ($checked files read)"
  exit 1
fi
echo "search paths of $checked programs and libraries: no empty, relative or stray entry"
