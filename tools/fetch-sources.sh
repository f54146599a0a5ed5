#!/bin/sh
# Fetches and unpacks Debian's source packages of the two codec libraries the build
# compiles, libgd and libjpeg-turbo, each at exactly the version of the installed
# development package (libgd-dev, libjpeg62-turbo-dev), with Debian's patches applied:
#
#   tools/fetch-sources.sh [DESTDIR]     # DESTDIR: build-deps beside this folder's parent
#
# Each tree lands in DESTDIR/SOURCE-VERSION (libgd2-2.3.3-9+deb12u1, libjpeg-turbo-2.1.5-2,
# say), which configuring looks for. The source index comes from the machine's own apt
# sources, read and never changed: their binary entries (deb) are copied as source entries (deb-src) into a private
# list in DESTDIR/apt, and apt-get's lists, cache and downloads are kept there too. So it
# needs no root, works the same as root or through sudo, and leaves apt's configuration and
# state as they were. Running it again once the trees are there does nothing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
dest=${1:-$(dirname "$here")/build-deps}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

fail() { echo "fetch-sources.sh: $*" >&2; exit 1; }
command -v dpkg-source >/dev/null || fail "dpkg-source is missing: install dpkg-dev"

# Each development package, and a file its unpacked source tree must have.
wanted="libgd-dev:src/gd.h libjpeg62-turbo-dev:jidctint.c"
# Sets source, version and tree for a development package: the source package and its
# version, as the installed archive was built from, and where its tree goes.
find_source() {
  query=$(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1" 2>/dev/null | head -n 1) ||
    fail "$1 is not installed: install it first, since its version picks the source"
  source=${query% *}
  version=${query#* }
  [ -n "$source" ] && [ -n "$version" ] || fail "dpkg knows no version of $1"
  tree=$dest/$source-${version#*:}
}
missing=0
for entry in $wanted; do
  find_source "${entry%%:*}"
  if [ -f "$tree/${entry#*:}" ]; then
    echo "$tree is there already"
  else
    missing=1
  fi
done
[ "$missing" -eq 1 ] || exit 0

# The private source list: every binary entry of the machine's own lists, as a source entry.
apt=$dest/apt
rm -rf "$apt"
mkdir -p "$apt/sources" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
etc=$(apt-config shell etc Dir::Etc/d | sed -n "s/^etc='\(.*\)'$/\1/p")
etc=${etc:-/etc/apt/}
parts=$(apt-config shell parts Dir::Etc::sourceparts/d | sed -n "s/^parts='\(.*\)'$/\1/p")
parts=${parts:-${etc}sources.list.d/}
list=$(apt-config shell list Dir::Etc::sourcelist/f | sed -n "s/^list='\(.*\)'$/\1/p")
list=${list:-${etc}sources.list}
{
  [ -f "$list" ] && cat "$list"
  for file in "$parts"*.list; do [ -f "$file" ] && cat "$file"; done
  :
} | sed -n 's/^[[:space:]]*deb\(-src\)\{0,1\}[[:space:]]/deb-src /p' |
  # once per archive, suite and components, whatever options each copy had
  awk '{ key = $0; sub(/\[[^]]*\]/, "", key); n = split(key, words); key = ""
         for (i = 1; i <= n; i++) key = key " " words[i] } !seen[key]++' >"$apt/sources/machine.list"
n=0
for file in "$parts"*.sources; do
  [ -f "$file" ] || continue
  n=$((n + 1))
  # Types: deb, deb-src or both become deb-src alone.
  sed 's/^Types:.*/Types: deb-src/' "$file" >"$apt/sources/machine-$n.sources"
done
[ -s "$apt/sources/machine.list" ] || [ "$n" -gt 0 ] || fail "no apt sources found in $list or $parts"

run_apt() {
  apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User="$(id -un)" "$@"
}
echo "Reading the source index of the machine's apt sources (into $apt)"
run_apt update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; fail "apt-get update failed"; }
for entry in $wanted; do
  find_source "${entry%%:*}"
  file=${entry#*:}
  [ -f "$tree/$file" ] && continue
  echo "Downloading $source $version"
  rm -rf "$apt/download" "$apt/unpack"
  mkdir -p "$apt/download"
  (cd "$apt/download" && run_apt source --download-only "$source=$version") ||
    fail "apt-get could not download the source of $source $version (is that version still in the archive?)"
  dsc=$(ls "$apt/download/"*.dsc | head -n 1)
  # Unpacked beside the downloads (dpkg-source leaves a copy of the upstream tarball next to
  # the tree it makes), then moved into place whole.
  dpkg-source -x "$dsc" "$apt/unpack" >"$apt/unpack.log" 2>&1 || { cat "$apt/unpack.log" >&2; fail "dpkg-source -x $dsc failed"; }
  [ -f "$apt/unpack/$file" ] || fail "the unpacked $source has no $file"
  mv "$apt/unpack" "$tree"
  echo "Unpacked $source $version, Debian's patches applied, in $tree"
done
rm -rf "$apt"
