#!/usr/bin/env bash
# The completion as a user meets it: an interactive bash on a pseudo-terminal, with
# bash-completion and the completion loaded, is typed a few command lines and the Tab key; the
# line that bash then holds is what the case expects. (bash splits the words itself here.)
# Usage: completion_terminal_test.sh COMPLETION_FILE
set -uo pipefail
source "$(dirname "$0")/need.sh"
helpers=/usr/share/bash-completion/bash_completion
need python3 "$helpers"
completion=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch code.sre main.ttf

# Ctrl-] (no prefix of another key, so bash runs it at once) prints the line as bash holds it.
cat >rc <<EOF
PS1='ready> '
source "$helpers"
source "$completion"
bind -x '"\C-]": printf "line<%s>\n" "\$READLINE_LINE"'
EOF

HOME=$scratch INPUTRC=/dev/null HISTFILE=/dev/null TERM=dumb python3 - "$scratch/rc" <<'EOF'
import os, pty, re, select, sys, time

# What is typed (\t: the Tab key), and the line it leaves.
cases = [
    ("zarvik -o sp\t", "zarvik -o spien="),
    ("zarvik -o sp\t\t", "zarvik -o spien=0 "),
    ("zarvik -o SP\t\t", "zarvik -o SPIEN=0 "),
    ("zarvik -o cksel3=1\t", "zarvik -o cksel3=1 "),
    ("zarvik -vo wdt\t0 co\t", "zarvik -vo wdton=0 code.sre "),
    ("zarvik -o spien=0 code.sre m\t", "zarvik -o spien=0 code.sre main.ttf "),
]

pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--noprofile", "--rcfile", sys.argv[1], "-i"])

seen = b""
def read_until(pattern):
    global seen
    deadline = time.monotonic() + 10
    while True:
        match = re.search(pattern, seen)
        if match:
            seen = seen[match.end():]
            return match
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            sys.exit(f"FAIL: no {pattern!r} from bash; it printed {seen!r}")
        try:
            seen += os.read(fd, 4096)
        except OSError:
            sys.exit(f"FAIL: bash ended; it printed {seen!r}")

failures = 0
read_until(rb"ready> ")
for typed, expected in cases:
    os.write(fd, typed.encode() + b"\x1d")
    line = read_until(rb"line<([^\r\n]*)>\r?\n").group(1).decode()
    if line != expected:
        print(f"FAIL: {typed!r} gave {line!r}, expected {expected!r}", file=sys.stderr)
        failures += 1
    os.write(fd, b"\x15")  # Ctrl-U: an empty line for the next case
os.write(fd, b"exit\r")
os.waitpid(pid, 0)
if failures:
    sys.exit(1)
print(f"{len(cases)} command lines completed as expected in an interactive bash")
EOF
