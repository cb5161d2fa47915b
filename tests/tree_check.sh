#!/bin/sh
# The build and the tests write nothing into the source tree outside its
# build*/ folders: the paths git does not track (untracked and ignored ones,
# the build folders left out) are written down before the first test and must
# be the same after the last.  Changes to tracked files are left out: those
# are a developer's edits while the tests run.
#   tree_check.sh before|after SOURCE_DIR LIST_FILE
set -eu
state() { git -C "$1" status --porcelain --ignored | grep '^[?!][?!] ' | grep -v '^.. build[^/]*/$' || true; }
case $1 in
before) state "$2" >"$3" ;;
after)
    now=$(state "$2")
    [ "$now" = "$(cat "$3")" ] && exit 0
    echo "the source tree changed while the tests ran (- before, + after):"
    printf '%s\n' "$now" | diff "$3" - || true
    exit 1 ;;
esac
