# SPDX-License-Identifier: Apache-2.0
# Sourced by the export checks. differ MESSAGE WANT GOT: prints the message and what
# differs between the two sorted lists, and fails.
differ() {
  echo "$1"
  printf '%s\n' "$2" > /tmp/kiv-exports-want.$$
  printf '%s\n' "$3" > /tmp/kiv-exports-got.$$
  diff /tmp/kiv-exports-want.$$ /tmp/kiv-exports-got.$$ || true
  rm -f /tmp/kiv-exports-want.$$ /tmp/kiv-exports-got.$$
  exit 1
}
