#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# An interactive kivsh session typed into tmux: the prompt, "?" help at the start and
# after a partial word, TAB completion of a keyword, a node name and a bootflash file,
# the caret error, a filter, history with the up arrow and "show history", Ctrl-C
# stopping a long program with the shell going on, paging at --More--, terminal length,
# Ctrl-Z, Ctrl-\\, keywords in capitals, the drop's [confirm] naming its SAP and node, a
# repeat ended by Ctrl-C; then two sessions that share the history, and one that ends by
# a hang-up with its history kept.
# Usage: interactive_session.sh PATH-TO-KIVSH. Exits 77 (skipped) without tmux.
set -u
kivsh=$1
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

work=$(mktemp -d /tmp/kivsh-session.XXXXXX)
socket="kivsh-test-$$"
t() { tmux -L "$socket" "$@"; }
cleanup() { t kill-server 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

root=$work/root
mkdir -p "$root/proc/orvo/sw/kiv/mem" "$root/proc/orvo/sw/kiv/lc/state" "$root/orvo/bin"
printf 'total 8\nfree 2\n' > "$root/proc/orvo/sw/kiv/mem/stats"
printf 'lc is up\n' > "$root/proc/orvo/sw/kiv/lc/state/current"
# A listing longer than the screen, for the pager: "row 1" to "row 150".
i=1; while [ $i -le 150 ]; do echo "row $i"; i=$((i + 1)); done > "$root/proc/orvo/sw/kiv/mem/buddy"
mkdir -p "$root/bootflash"
printf 'x\n' > "$root/bootflash/trx_sap5.fil"
# Long-running stand-ins: Ctrl-C must stop them and give the prompt back.
printf '#!/bin/sh\necho kshow sleeping\nexec sleep 300\n' > "$root/orvo/bin/kshow"
printf '#!/bin/sh\necho kping running\nexec sleep 300\n' > "$root/orvo/bin/kping"
chmod +x "$root/orvo/bin/kshow" "$root/orvo/bin/kping"

fail() {
  echo "FAILED: $1"
  echo "--- screen ---"
  t capture-pane -p -S -200 -t kivsh
  exit 1
}
screen() { t capture-pane -p -S -200 -t kivsh; }
# Waits until the screen holds the fixed text $1 (at most 5 seconds).
wait_for() {
  i=0
  while [ $i -lt 50 ]; do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  fail "expected '$1' on the screen${2:+ ($2)}"
}
# Waits until the last line of the screen is the prompt with $1 typed after it.
wait_prompt() {
  i=0
  while [ $i -lt 50 ]; do
    last=$(screen | sed '/^[[:space:]]*$/d' | tail -n 1)
    [ "$last" = "kivsh(root)# $1" ] || [ "$last" = "kivsh(root)#${1:+ $1}" ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  fail "expected the prompt with '$1' as the last line${2:+ ($2)}"
}
count_of() { screen | grep -cF -- "$1"; }
# Waits until a whole line of the screen is $1 (at most 5 seconds).
wait_line() {
  i=0
  while [ $i -lt 50 ]; do
    screen | grep -qxF -- "$1" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  fail "expected the line '$1' on the screen${2:+ ($2)}"
}

t new-session -d -s kivsh -x 160 -y 60 \
  "env XDG_STATE_HOME=$work/state TERM=xterm $kivsh --root $root" || fail "tmux did not start"
t set-option -t kivsh remain-on-exit on >/dev/null

wait_prompt "" "start"

t send-keys -t kivsh '?'
wait_for "show      Show the state of the KIV service" "help at the start of a line"
wait_prompt "" "help keeps the line"

t send-keys -t kivsh 'show system internal kiv sta?'
wait_for "state  Current state or state history" "help after a partial word"
wait_prompt "show system internal kiv sta" "help keeps the partial line"

t send-keys -t kivsh 'te cur' Tab
wait_prompt "show system internal kiv state current" "keyword completion"
t send-keys -t kivsh 'node l' Tab
wait_prompt "show system internal kiv state current node lc" "node name completion"
t send-keys -t kivsh Enter
wait_for "lc is up" "the completed command runs"

t send-keys -t kivsh 'show system internal kiv bogus' Enter
wait_for "% Invalid input detected at '^' marker." "the caret error"
screen | grep -qx '                                      ^' || fail "the caret stands under 'bogus'"

t send-keys -t kivsh 'show system internal kiv memory | include free' Enter
wait_for "free 2" "the filter"
[ "$(count_of 'total 8')" -eq 0 ] || fail "the filter let 'total 8' through"

t send-keys -t kivsh Up
wait_prompt "show system internal kiv memory | include free" "history recall"
t send-keys -t kivsh Enter
i=0
while [ "$(count_of 'free 2')" -lt 2 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
[ "$(count_of 'free 2')" -eq 2 ] || fail "the recalled line did not run again"

t send-keys -t kivsh 'show system internal kiv registry' Enter
wait_for "kshow sleeping" "a long program"
t send-keys -t kivsh C-c
wait_prompt "" "Ctrl-C ends the program and the prompt comes back"
t send-keys -t kivsh 'show system internal kiv memory | count' Enter
wait_for "kivsh(root)# show system internal kiv memory | count" "the shell goes on after Ctrl-C"
wait_line "2" "the count after Ctrl-C"

# Asked on an empty root, so that a library that does run kping starts nothing.
mkdir -p "$work/probe"
if ! "$kivsh" --root "$work/probe" -c kping 2>&1 | grep -q "not built yet"; then
  t send-keys -t kivsh 'kping count 100' Enter
  wait_for "kping running" "a long kping"
  # Ctrl-Z while it runs suspends neither the program nor kivsh.
  t send-keys -t kivsh C-z
  sleep 0.5
  for pid in $(pgrep -f "sleep 300"); do
    ps -o stat= -p "$pid" | grep -q '^T' && fail "Ctrl-Z stopped the running program"
  done
  t send-keys -t kivsh C-c
  wait_prompt "" "Ctrl-C ends kping"
else
  echo "kping is not built in this library yet: its Ctrl-C step is left out"
fi

t send-keys -t kivsh C-c
wait_prompt "" "Ctrl-C at the prompt keeps the shell"

# Paging: a page of 59 lines and --More--; space the next page, enter one line, q the rest.
t send-keys -t kivsh 'show system internal kiv memory buddy' Enter
wait_for "--More--" "a long listing stops after a page"
screen | grep -qx 'row 58' || fail "the first page"
screen | grep -qx 'row 60' && fail "past the first page before a key"
t send-keys -t kivsh Space
wait_line "row 117" "space shows the next page"
t send-keys -t kivsh Enter
wait_line "row 118" "enter shows one line more"
screen | grep -qx 'row 119' && fail "enter showed more than one line"
t send-keys -t kivsh q
wait_prompt "" "q discards the rest"
screen | grep -qx 'row 150' && fail "q let the rest through"
t send-keys -t kivsh 'terminal length 0' Enter
wait_prompt "" "terminal length"
t send-keys -t kivsh 'show system internal kiv memory buddy' Enter
wait_line "row 150" "terminal length 0: no paging"
[ "$(count_of '--More--')" -eq 0 ] || fail "terminal length 0 still paged"

# Ctrl-\\ at the prompt does nothing to kivsh.
t send-keys -t kivsh 'show system' 'C-\'
sleep 0.3
[ "$(t display-message -p -t kivsh '#{pane_dead}')" = 1 ] && fail "Ctrl-\\ ended kivsh"
t send-keys -t kivsh C-c
wait_prompt "" "the shell goes on after Ctrl-\\"

# Ctrl-Z clears the line and kivsh goes on.
t send-keys -t kivsh 'show system internal' C-z
wait_prompt "" "Ctrl-Z clears the line"
t send-keys -t kivsh 'SHOW SYS INT KIV LC STATE CURRENT' Enter
wait_for "lc is up" "keywords in capitals"

# TAB completes the bootflash's file names.
t send-keys -t kivsh 'kiv filter file tr' Tab
wait_prompt "kiv filter file trx_sap5.fil" "bootflash completion"
t send-keys -t kivsh C-c
wait_prompt "" "the completed line abandoned"

# The buffer drop asks first.
t send-keys -t kivsh 'kiv buffer drop sap 5 node sup-2' Enter
wait_for "(SAP 5, node sup-2)? [confirm]" "the drop asks, naming what it drops"
t send-keys -t kivsh n
wait_for "% Not confirmed: nothing was done." "n answers no"

# Repeat until Ctrl-C.
t send-keys -t kivsh 'show system internal kiv memory | include free | repeat 1' Enter
sleep 2.5
t send-keys -t kivsh C-c
wait_prompt "" "Ctrl-C ends a repeat"
t send-keys -t kivsh 'show history | include memory' Enter
wait_for "show system internal kiv memory | include free | repeat 1" "show history"

t send-keys -t kivsh 'exit' Enter
i=0
while [ "$(t display-message -p -t kivsh '#{pane_dead}')" != 1 ] && [ $i -lt 50 ]; do
  sleep 0.1; i=$((i + 1))
done
[ "$(t display-message -p -t kivsh '#{pane_dead}')" = 1 ] || fail "exit leaves the shell"
history=$work/state/kivsh/history
grep -qxF 'show system internal kiv memory | include free' "$history" ||
  fail "the history is kept in the state folder"
grep -qxE 'exit|quit' "$history" && fail "exit is kept in the history"

# Two sessions at once: each adds its lines to the one history as it runs them.
session() {
  t new-session -d -s "$1" -x 160 -y 20 \
    "env XDG_STATE_HOME=$work/state TERM=xterm $kivsh --root $root" || fail "tmux did not start"
  t set-option -t "$1" remain-on-exit on >/dev/null
}
in_pane() { t capture-pane -p -t "$1"; }
wait_in() {
  i=0
  while [ $i -lt 50 ]; do
    in_pane "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  fail "expected '$2' in session $1"
}
session first
session second
wait_in first "kivsh(root)#"
wait_in second "kivsh(root)#"
t send-keys -t first 'show system internal kiv lc state current' Enter
t send-keys -t second 'show system internal kiv memory | count' Enter
wait_in first "lc is up"
wait_in second "kivsh(root)# show system internal kiv memory | count"
t send-keys -t first 'exit' Enter
t send-keys -t second 'exit' Enter
sleep 0.5
grep -qxF 'show system internal kiv lc state current' "$history" || fail "the first session's line"
grep -qxF 'show system internal kiv memory | count' "$history" || fail "the second session's line"

# A hang-up ends the session at once, with status 129 and its history kept. A shell
# around kivsh writes down its status (tmux may be slow to tell it under load).
t new-session -d -s hangup -x 160 -y 20 \
  "env XDG_STATE_HOME=$work/state TERM=xterm sh -c '$kivsh --root $root; echo \$? > $work/hangup'" ||
  fail "tmux did not start"
wait_in hangup "kivsh(root)#"
t send-keys -t hangup 'show system internal kiv memory | include total' Enter
wait_in hangup "total 8"
kill -HUP "$(pgrep -P "$(t display-message -p -t hangup '#{pane_pid}')")"
i=0
while [ ! -s "$work/hangup" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
status=$(cat "$work/hangup" 2>/dev/null)
[ "$status" = 129 ] || fail "SIGHUP ends kivsh with 129, not '$status'"
grep -qxF 'show system internal kiv memory | include total' "$history" ||
  fail "the history after a hang-up"
pgrep -f "sleep 300" >/dev/null && pgrep -af "sleep 300" | grep -q "$work" && fail "a program outlived Ctrl-C"

# --reset at a terminal asks [confirm] and takes one key, no enter: n leaves the device,
# y makes it afresh and the command runs.
sim_state=$work/sim-state
env -u KIV_SYSROOT XDG_STATE_HOME="$sim_state" "$kivsh" -c 'show system internal kiv memory' \
  >/dev/null 2>&1 || fail "the default simulated device is made"
for answer in n y; do
  t new-session -d -s "reset-$answer" -x 160 -y 20 \
    "env -u KIV_SYSROOT XDG_STATE_HOME=$sim_state TERM=xterm sh -c '$kivsh --reset -c \"show system internal kiv sup state current\"; echo status \$?; sleep 30'" ||
    fail "tmux did not start"
  wait_in "reset-$answer" "dropping its state? [confirm]"
  t send-keys -t "reset-$answer" "$answer"
done
wait_in reset-n "is left as it is"
wait_in reset-n "status 2"
# Making the device afresh may take a while on a loaded machine.
i=0
while ! in_pane reset-y | grep -qF "status " && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
wait_in reset-y "kiv state"
wait_in reset-y "status 0"
echo "interactive session: all steps passed"
exit 0
