#!/bin/sh
# Fails unless the library defines exactly the expected dynamic symbols (besides the
# version node the linker adds) and needs libkiv.so.1.
set -eu
readelf=$1 lib=$2 expected=$3
actual=$("$readelf" -W --dyn-syms "$lib" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' |
  sed 's/@.*//' | grep -v '^$' | sort -u)
want=$(sort -u "$expected")
if [ "$actual" != "$want" ]; then
  echo "defined dynamic symbols differ from the expected exports:"
  printf '%s\n' "$want" > /tmp/kiv-exports-want.$$
  printf '%s\n' "$actual" > /tmp/kiv-exports-got.$$
  diff /tmp/kiv-exports-want.$$ /tmp/kiv-exports-got.$$ || true
  rm -f /tmp/kiv-exports-want.$$ /tmp/kiv-exports-got.$$
  exit 1
fi
if ! "$readelf" -d "$lib" | grep -q 'NEEDED.*\[libkiv\.so\.1\]'; then
  echo "$lib does not need libkiv.so.1"
  exit 1
fi
echo "exports ok: $(printf '%s\n' "$actual" | wc -l) symbols, NEEDED libkiv.so.1"
