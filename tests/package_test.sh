#!/bin/sh
# The Debian package: made by CPack from a built tree, it holds exactly the
# two programs, the manual page and the copyright file under /usr, and it
# installs into a scratch root (a dpkg database of its own), runs there and
# is removed again without a file left behind.
#   package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelk-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$scratch/out/pelk_${version}_$arch.deb
[ -f "$deb" ] || { ls "$scratch/out"; fail "no pelk_${version}_$arch.deb"; }

for f in Package:pelk Version:$version Architecture:$arch; do
    got=$(dpkg-deb -f "$deb" "${f%%:*}")
    [ "$got" = "${f#*:}" ] || fail "${f%%:*} is '$got', not '${f#*:}'"
done
dpkg-deb -f "$deb" Depends | grep -q '^libc6' || fail "Depends does not name libc6: $(dpkg-deb -f "$deb" Depends)"

# Every file and link of the package; the folders are left out.
dpkg-deb -c "$deb" | sed -n 's/^[-l][^ ]* *[^ ]* *[^ ]* *[^ ]* *[^ ]* *\.//p' | sort >"$scratch/files"
cat >"$scratch/want" <<LIST
/usr/bin/pelk
/usr/bin/pelk-small
/usr/share/doc/pelk/copyright
/usr/share/man/man1/pelk-small.1.gz -> pelk.1.gz
/usr/share/man/man1/pelk.1.gz
LIST
diff "$scratch/want" "$scratch/files" || fail "the files differ (- wanted, + in the package)"

# Installed by dpkg into a root of its own, then run from there.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
: >"$root/var/lib/dpkg/status"
dpkg="dpkg --root=$root --log=$scratch/dpkg.log --force-not-root --force-depends --force-script-chrootless"
$dpkg -i "$deb" >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out"; fail "dpkg -i failed"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' pelk)" = "install ok installed" ] ||
    fail "dpkg does not list pelk as installed"
for p in pelk pelk-small; do
    out=$(printf 'a b\nc\n' | "$root/usr/bin/$p" '{ n += NF } END { print n }')
    [ "$out" = 3 ] || fail "$p printed '$out', not 3"
done
"$root/usr/bin/pelk" --version 2>/dev/null | grep -q "^pelk $version" ||
    fail "pelk --version does not start with 'pelk $version'"
gzip -dc "$root/usr/share/man/man1/pelk-small.1.gz" | grep -q "^\.TH PELK 1 .*\"pelk $version\"" ||
    fail "the manual page is not there, or not of pelk $version"

$dpkg -r pelk >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out"; fail "dpkg -r failed"; }
left=$(find "$root" -path "$root/var" -prune -o ! -type d -print)
[ -z "$left" ] || fail "left after removal: $left"
