#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there: the command, which
# runs, and its manual page, which groff formats without a single warning. Any words after the
# two folders are the emulator that a cross build runs its programs with.
set -euo pipefail
build=$1
source_dir=$2
emulator=("${@:3}")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/picratio"
# The manual page, the changelog and the batch recipes the manual points to are installed
# gzipped, beside the copyright file.
cmp <(gzip -dc "$prefix/share/man/man1/picratio.1.gz") "$source_dir/man/picratio.1"
cmp <(gzip -dc "$prefix/share/doc/picratio/changelog.gz") "$source_dir/packaging/changelog"
cmp <(gzip -dc "$prefix/share/doc/picratio/batch.md.gz") "$source_dir/docs/batch.md"
grep -q '^Copyright: 2026 the picratio developers$' "$prefix/share/doc/picratio/copyright"
status=0
"${emulator[@]}" "$prefix/bin/picratio" 2>"$prefix/usage" || status=$?
test "$status" -eq 2
grep -qx 'usage: picratio INPUT.jpg OUTPUT.jpg RATIO' "$prefix/usage"

if command -v groff >/dev/null; then
  warnings=$(groff -ww -man -z "$source_dir/man/picratio.1" 2>&1)
  if [ -n "$warnings" ]; then
    printf 'groff warns about the manual page:\n%s\n' "$warnings"
    exit 1
  fi
fi
echo "installed and checked under $prefix"
