#!/usr/bin/env bash
# The logger's packaging files, checked by the tools that read them:
#   - both service units through systemd-analyze verify, as a system unit and
#     as a user unit; verify needs the ExecStart program to exist, so a copy
#     of each unit gets its ExecStart=/usr/bin/celsiva-logger replaced by
#     PROGRAM (the built logger, or any program that exists), and any message
#     at all (verify reports unknown keys without failing) fails the check;
#   - the manual pages (the logger's and the window's) through groff with all
#     warnings on;
#   - LOGGER_PARTS_PROGRAM, a program linked with the logger's parts alone,
#     for any toolkit library.
# Usage: packaging_check.sh PACKAGING_DIR PROGRAM LOGGER_PARTS_PROGRAM
set -euo pipefail
PACKAGING=$1
PROGRAM=$2
PARTS_PROGRAM=$3
[ -x "$PROGRAM" ] || { echo "FAIL: $PROGRAM is not a program"; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_unit() {  # unit-file installed-name --system|--user
  local src=$PACKAGING/$1 name=$2 scope=$3 before=$failures
  local dir=$WORK/${scope#--}
  mkdir -p "$dir"
  grep -qx 'ExecStart=/usr/bin/celsiva-logger' "$src" || fail "$1: no ExecStart=/usr/bin/celsiva-logger"
  sed "s|^ExecStart=/usr/bin/celsiva-logger|ExecStart=$PROGRAM|" "$src" >"$dir/$name"
  local out
  if ! out=$(XDG_RUNTIME_DIR=$WORK systemd-analyze "$scope" verify --man=no "$dir/$name" 2>&1); then
    fail "$1: systemd-analyze $scope verify failed"
  fi
  if [ -n "$out" ]; then
    fail "$1: systemd-analyze $scope verify reports:"
    printf '%s\n' "$out"
  fi
  if [ $failures -eq "$before" ]; then echo "ok: $1 (${scope#--})"; fi
}
check_unit celsiva-logger.service celsiva-logger.service --system
check_unit celsiva-logger-user.service celsiva-logger.service --user

# groff prints warnings only; the page itself goes nowhere. The terminal
# device, as man and lintian format it: the PostScript fonts lack the Polish
# letters of the page.
for page in celsiva-logger.1 celsiva.1; do
  if out=$(LC_ALL=C.UTF-8 groff -t -man -ww -z -K utf8 -Tutf8 "$PACKAGING/$page" 2>&1) && [ -z "$out" ]; then
    echo "ok: $page"
  else
    fail "$page: groff warns:"
    printf '%s\n' "$out"
  fi
done

if ldd "$PARTS_PROGRAM" | grep -E 'libwx|libgtk|libX11'; then
  fail "$PARTS_PROGRAM links a toolkit library"
else
  echo "ok: no toolkit in $(basename "$PARTS_PROGRAM")"
fi
[ $failures -eq 0 ]
