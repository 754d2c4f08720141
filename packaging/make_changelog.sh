#!/usr/bin/env bash
# Writes the package's changelog (Debian format, gzip -9n) from the project's
# own version history.
#
# Usage: packaging/make_changelog.sh SOURCE_DIR VERSION MAINTAINER OUTPUT.gz
#
# In a git checkout (CI builds in a full clone) the entry for VERSION lists
# every commit's subject, oldest first, dated with the last commit. Without
# history (a source tarball, git missing, a shallow export) the entry says so,
# dated with SOURCE_DATE_EPOCH or else the time of the top CMakeLists.txt, so
# the same tree gives the same package.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 SOURCE_DIR VERSION MAINTAINER OUTPUT.gz" >&2; exit 2; }
src=$1 version=$2 maintainer=$3 out=$4

# Debian changelog lines stay within 80 columns: "  * " items, continued
# with four spaces.
item() {
  printf '%s\n' "$1" | fold -s -w 74 | sed -e '1s/^/  * /' -e '2,$s/^/    /' -e 's/[[:space:]]*$//'
}

subjects=""
date=""
if command -v git >/dev/null && git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  subjects=$(git -C "$src" log --reverse --no-merges --format=%s 2>/dev/null || true)
  date=$(git -C "$src" log -1 --format=%aD 2>/dev/null || true)
fi

{
  printf 'celsiva (%s) unstable; urgency=medium\n\n' "$version"
  if [ -n "$subjects" ] && [ -n "$date" ]; then
    while IFS= read -r s; do
      [ -n "$s" ] && item "$s"
    done <<<"$subjects"
  else
    item "Celsiva $version. This source tree carries no version history; the history is in the project's git repository."
    if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
      date=$(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")
    else
      date=$(LC_ALL=C date -u -R -r "$src/CMakeLists.txt")
    fi
  fi
  printf '\n -- %s  %s\n' "$maintainer" "$date"
} >"$out.tmp"
gzip -9n -c "$out.tmp" >"$out"
rm -f "$out.tmp"
