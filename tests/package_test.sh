#!/usr/bin/env bash
# Builds the Debian package and checks it as a user gets it: lintian finds no error in it (its
# warnings are shown), its Depends name libgd and libjpeg exactly when the command loads
# them (a static build loads neither, and names the source packages linked in, with their
# versions, in Static-Built-Using), and the command unpacked from it scales the 800 x 600
# sample to 400 x 300. Exits 77, which ctest reports as a skip, when a tool for the checks is
# missing.
#
#   package_test.sh BUILD DEB static|shared SAMPLE [EMULATOR...]
#
# Any words after the sample are the emulator that a cross build runs its programs with
# (qemu-user, whose -E sets a variable for the program it runs).
set -euo pipefail
build=$1
deb=$2
link=$3
sample=$4
emulator=("${@:5}")

for tool in lintian dpkg-deb file; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install lintian dpkg-dev file)"
    exit 77
  fi
done

rm -f "$deb"
cmake --build "$build" --target package >/dev/null
test -f "$deb" || { echo "building the package wrote no $deb"; exit 1; }
lintian --fail-on error "$deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
command=$unpacked/usr/bin/picratio
# Every file of the package's documentation folder that the manual page sends the reader to
# (the copyright file, the batch recipes) is in the package.
named=$(gzip -dc "$unpacked/usr/share/man/man1/picratio.1.gz" | grep -o '/usr/share/doc/picratio/[A-Za-z0-9_.]*' | sort -u)
[ -n "$named" ] || { echo "the manual page names no file in /usr/share/doc/picratio"; exit 1; }
for file in $named; do
  test -f "$unpacked$file" || { echo "the manual page points to $file, which the package doesn't have"; exit 1; }
done
# What the loader maps for the command, as ldd would list it, also for another processor.
if [ ${#emulator[@]} -gt 0 ]; then
  loads=$("${emulator[@]}" -E LD_TRACE_LOADED_OBJECTS=1 "$command")
else
  loads=$(LD_TRACE_LOADED_OBJECTS=1 "$command")
fi
echo "$loads"
codecs='libgd|libjpeg'
if [ "$link" = static ]; then
  if grep -E "$codecs" <<<"$depends"; then
    echo "the package depends on a codec library that is linked in"
    exit 1
  fi
  if grep -E "$codecs" <<<"$loads"; then
    echo "the packaged command loads a codec library that should be linked in"
    exit 1
  fi
  built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
  echo "Static-Built-Using: $built_using"
  grep -qE '^libgd2 \(= [^)]+\), libjpeg-turbo \(= [^)]+\)$' <<<"$built_using" ||
    { echo "the package's Static-Built-Using does not name libgd2 and libjpeg-turbo"; exit 1; }
else
  for library in libgd libjpeg; do
    grep -q "$library" <<<"$depends" || { echo "the package does not depend on $library, which the command loads"; exit 1; }
    grep -q "$library" <<<"$loads" || { echo "the packaged command does not load $library"; exit 1; }
  done
fi

"${emulator[@]}" "$command" "$sample" "$unpacked/half.jpg" 0.5
described=$(file -b "$unpacked/half.jpg")
grep -q ', 400x300, ' <<<"$described" || { echo "the packaged command wrote: $described"; exit 1; }
echo "the packaged command scaled the 800 x 600 sample to 400 x 300"
