#!/usr/bin/env bash
# The committed tables are what their scripts print: tests/uint128_cases.hpp as a whole, and
# the powers of ten in src/extended.cpp (the rows after the two exact ones, spacing aside).
# Skipped (77) without python3.
set -euo pipefail
source_dir=$1

if ! command -v python3 >/dev/null; then
  echo "python3 is missing: the tables can't be remade to compare"
  exit 77
fi
status=0
if ! diff -u "$source_dir/tests/uint128_cases.hpp" <(python3 "$source_dir/tools/uint128_cases.py"); then
  echo "tests/uint128_cases.hpp is not what tools/uint128_cases.py prints"
  status=1
fi
# The rows of powers_of_ten_by_bit, each as `{0x...u, N}, // 10^N`, white space squeezed.
committed=$(sed -n '/^constexpr Extended powers_of_ten_by_bit\[\] = {$/,/^};$/p' "$source_dir/src/extended.cpp" |
  grep -v ', exact$' | grep '^ *{' | tr -s ' ')
generated=$(python3 "$source_dir/tools/pow10_table.py" | tr -s ' ')
if [ -z "$committed" ] || [ "$committed" != "$generated" ]; then
  diff -u <(printf '%s\n' "$committed") <(printf '%s\n' "$generated") || true
  echo "the powers of ten in src/extended.cpp are not what tools/pow10_table.py prints"
  status=1
fi
[ "$status" -eq 0 ] && echo "both tables are what their scripts print"
exit "$status"
