#!/usr/bin/env python3
"""Runs the same cases with two zarvik builds, each against a fresh zarvik-sim, and compares them
run for run: the stand-in's frame log (timestamps and the pty's name dropped), stdout (the time
figures of "done in" and "Rate:" masked), stderr and the exit status. For a change that is meant
to leave behaviour alone, such as moving code about.

    tests/compare/compare_runs.py --old OLD_ZARVIK --new NEW_ZARVIK --sim ZARVIK_SIM [--wine]
        [--jobs 12] [--quick] [--stamps] [--only REGEX] [--wine-prefix DIR]

With --wine both builds are zarvik.exe, run under wine (cmake/wine-run) on a COM port of the
prefix linked to the stand-in's pty; the stand-in is a Linux build's zarvik-sim either way.
The cases: the bundled example (plain, -h, -n, -o wdton=0, -DD) and every case of the fault
matrix (tests/fault_matrix_test.cpp); --quick leaves out those that wait out a silent
programmer (30 s each, 210 s for the one that silences every sign-on). Under wine the
hang-ups are left out, as the wine test run leaves them out. With --stamps the timestamps
count too, where the host waited out a time-out: every pause of half a second or more between
two lines of the stand-in's log from the first frame on, in whole seconds, and the largest difference of such a pause
between the two builds is printed. Prints "N cases; M differ", then each case that differs with
its first differing line; exits with 1 if any differ or could not be run.
"""

import argparse
import concurrent.futures
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(SOURCE, "examples")
WINE_RUN = os.path.join(SOURCE, "cmake", "wine-run")
EXAMPLE_FILES = ["code.sre", "main.ttf", "fpga2.ttf", "dspcfg.ttf"]

# The exchanges of `zarvik -o wdton=0 code.sre` as the fault matrix names them: the answer hit
# (CMD:N as the stand-in counts commands), the frame's place in the run, and whether the answer
# ends in a second status byte.
EXCHANGES = [
    ("first_sign_on", "0x01:1", 1, False),
    ("sign_on_after_a_good_one", "0x01:2", 2, False),
    ("set_parameter", "0x02:1", 4, False),
    ("get_parameter", "0x03:1", 5, False),
    ("programming_mode", "0x10:1", 14, False),
    ("signature", "0x18:1", 15, True),
    ("erase", "0x12:1", 18, False),
    ("sign_on_after_the_erase", "0x01:5", 20, False),
    ("fuse_write", "0x17:1", 36, True),
    ("fuse_read", "0x18:7", 37, True),
    ("load_address", "0x06:1", 38, False),
    ("page_programming", "0x13:1", 39, False),
    ("poll_read", "0x14:1", 41, True),
    ("block_read", "0x14:2", 43, True),
    ("lock_bits", "0x18:8", 44, True),
    ("lock_read", "0x1a:1", 45, True),
    ("leaving_programming_mode", "0x11:1", 46, False),
]
# Each kind with the seconds of time-outs the host waits out on it.
KINDS = [("checksum", 5), ("sequence", 5), ("start", 5), ("token", 5), ("zerolen", 5),
         ("longlen", 5), ("truncate", 5), ("silent", 30), ("status", 0), ("status2", 0),
         ("id", 0), ("short", 0), ("hangup", 0)]

# One block of 0x11 at address 0, as the fault matrix writes it.
FAULT_CODE = ("S00600004844521B\n" +
              "".join("S224%06X%s%02X\n" % (at, "11" * 32,
                                             ~(0x24 + (at >> 8) + (at & 0xFF) + 32 * 0x11) & 0xFF)
                      for at in range(0, 256, 32)) +
              "S9030000FC\n")


def all_cases(quick, wine):
    """(name, sim options, zarvik arguments, folder to run in or None for the code file's, wait)"""
    cases = [("Timeout_silent_at_every_sign_on", ["--fault", "silent:0x01"],
              ["-o", "wdton=0", "code.sre"], None, 210)]
    for label, options in [("plain", []), ("h", ["-h"]), ("n", ["-n"]),
                           ("o_wdton_0", ["-o", "wdton=0"]), ("DD", ["-DD"])]:
        cases.append(("example_" + label, [], options + EXAMPLE_FILES, EXAMPLES, 0))
    for exchange, command, frame, second_status in EXCHANGES:
        for kind, wait in KINDS:
            if kind == "status2" and not second_status:
                continue
            # Under wine a read on a line that has gone sometimes fails and sometimes waits out
            # its time-out, from run to run: the hang-ups are not comparable there.
            if kind == "hangup" and wine:
                continue
            name = ("Timeout_" if wait else "") + kind + "_at_" + exchange
            args = ["-o", "wdton=0", "code.sre"]
            if kind == "hangup":
                fault = "hangup:%d" % (frame - 1)
            else:
                fault = kind + ":" + command
                if exchange == "get_parameter":
                    args = ["-D"] + args
            cases.append((name, ["--fault", fault], args, None, wait))
    if quick:
        cases = [c for c in cases if c[4] < 30]
    # The longest first, so that they overlap the rest.
    return sorted(cases, key=lambda c: -c[4])


class com_port:
    """COMn of the wine prefix linked to a pty, n from 40 on (wine points the low numbers at the
    machine's own ports); a lock per number, as the tests take it, keeps parallel runs apart."""

    def __init__(self, prefix, pty):
        locks = prefix + ".ports"
        os.makedirs(locks, exist_ok=True)
        for number in range(40, 256):
            lock = open(os.path.join(locks, "com%d" % number), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            self.lock, self.name = lock, "COM%d" % number
            self.link = os.path.join(prefix, "dosdevices", "com%d" % number)
            if os.path.lexists(self.link):
                os.unlink(self.link)
            os.symlink(pty, self.link)
            return
        raise RuntimeError("no free COM port number in " + prefix)

    def release(self):
        os.unlink(self.link)
        self.lock.close()


def start_sim(sim, folder, options):
    """Starts the stand-in unpaced, its files in `folder`; returns it and its pty."""
    err = open(os.path.join(folder, "sim.err"), "wb")
    child = subprocess.Popen([sim, "--baud", "0", "--state-dir", folder,
                              "--log", os.path.join(folder, "sim.log")] + options,
                             stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
    err.close()
    pty = child.stdout.readline().decode().strip()
    if not pty:
        child.kill()
        child.wait()
        raise RuntimeError("zarvik-sim printed no pty path")
    return child, pty


def stop_sim(child, log_path):
    # The stand-in sees the host's close a moment after the host has gone: it is part of the
    # log, so it is waited for.
    deadline = time.monotonic() + 10
    while child.poll() is None and time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            log = f.read()
        if log.count("host opened the port") == log.count("host closed the port"):
            break
        time.sleep(0.05)
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
    try:
        child.wait(10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    child.stdout.close()


def normalised_log(text, pty):
    lines = []
    for line in text.splitlines():
        line = line.split(" ", 1)[1] if " " in line else line
        lines.append(line.replace(pty, "PTY"))
    return lines


def time_out_pauses(text):
    """Each pause of 0.5 s or more between two log lines from the first frame on (the start of
    a process before it, wine's above all, is no time-out): (line number, seconds)."""
    pauses, before = [], None
    for number, line in enumerate(text.splitlines(), 1):
        try:
            stamp = int(line.split(" ", 1)[0])
        except ValueError:
            continue
        if before is None and " seq=" not in line:
            continue
        if before is not None and stamp - before >= 500000:
            pauses.append((number, (stamp - before) / 1e6))
        before = stamp
    return pauses


def normalised_stdout(text):
    text = re.sub(r"done in \d+ seconds", "done in # seconds", text)
    return re.sub(r"Rate: \d+ bytes per second", "Rate: # bytes per second", text)


def run_case(case, zarvik, args):
    """One run of one build: {aspect: list of lines}."""
    name, sim_options, zarvik_args, cwd, wait = case
    folder = tempfile.mkdtemp(prefix="zarvik-compare-")
    try:
        if cwd is None:
            cwd = folder
            with open(os.path.join(folder, "code.sre"), "w") as f:
                f.write(FAULT_CODE)
        child, pty = start_sim(args.sim, folder, sim_options)
        port = com_port(args.wine_prefix, pty) if args.wine else None
        try:
            if port:
                command = [WINE_RUN, args.wine_prefix, zarvik, "-f", port.name]
            else:
                command = [zarvik, "-f", pty]
            try:
                run = subprocess.run(command + zarvik_args, cwd=cwd, capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=wait + 60)
                status = str(run.returncode)
                out, err = run.stdout, run.stderr
            except subprocess.TimeoutExpired as e:
                status, out, err = "hung", e.stdout or b"", e.stderr or b""
        finally:
            stop_sim(child, os.path.join(folder, "sim.log"))
            if port:
                port.release()
        with open(os.path.join(folder, "sim.log"), errors="replace") as f:
            text = f.read()
        log = normalised_log(text, pty)
        aspects = {
            "status": [status],
            "stdout": normalised_stdout(out.decode(errors="replace")).splitlines(),
            "stderr": err.decode(errors="replace").splitlines(),
            "frame log": log,
        }
        if args.stamps:
            pauses = time_out_pauses(text)
            aspects["time-outs"] = ["line %d: %.0f s" % (n, p) for n, p in pauses]
            aspects["pauses"] = pauses
        return aspects
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def first_difference(old, new):
    """The first aspect and line where two runs differ, as text; None when they do not."""
    for aspect in old:
        if aspect == "pauses":
            continue
        a, b = old[aspect], new[aspect]
        for k in range(max(len(a), len(b))):
            left = a[k] if k < len(a) else "<end>"
            right = b[k] if k < len(b) else "<end>"
            if left != right:
                return "%s line %d:\n    old: %.300r\n    new: %.300r" % (aspect, k + 1, left, right)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", required=True, help="the old zarvik (zarvik.exe with --wine)")
    parser.add_argument("--new", required=True, help="the new zarvik (zarvik.exe with --wine)")
    parser.add_argument("--sim", required=True, help="zarvik-sim, a Linux build's")
    parser.add_argument("--wine", action="store_true", help="run the two under wine")
    parser.add_argument("--wine-prefix", default=os.path.join(
        tempfile.gettempdir(), "zarvik-compare-%d" % os.getuid(), "wineprefix"))
    parser.add_argument("--jobs", "-j", type=int, default=12, help="runs at a time")
    parser.add_argument("--quick", action="store_true",
                        help="leave out the cases that wait out a silent programmer")
    parser.add_argument("--only", metavar="REGEX",
                        help="only the cases whose names match REGEX")
    parser.add_argument("--stamps", action="store_true",
                        help="compare the pauses of the time-outs too, to the second")
    args = parser.parse_args()
    for path in (args.old, args.new, args.sim):
        if not os.path.isfile(path):
            sys.exit("compare_runs: no such file: " + path)
    args.old, args.new, args.sim = map(os.path.abspath, (args.old, args.new, args.sim))
    args.wine_prefix = os.path.abspath(args.wine_prefix)
    if args.wine:
        # Makes the prefix once, before the runs that share it.
        subprocess.run([WINE_RUN, args.wine_prefix], check=True)

    started = time.monotonic()
    cases = all_cases(args.quick, args.wine)
    if args.only:
        cases = [c for c in cases if re.search(args.only, c[0])]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = [(case, pool.submit(run_case, case, args.old, args),
                 pool.submit(run_case, case, args.new, args)) for case in cases]
        differing = []
        largest = 0.0
        for case, old, new in runs:
            try:
                difference = first_difference(old.result(), new.result())
                if args.stamps and difference is None:
                    for (_, a), (_, b) in zip(old.result()["pauses"], new.result()["pauses"]):
                        largest = max(largest, abs(a - b))
            except Exception as e:
                difference = "could not be run: %s" % e
            if difference:
                differing.append((case[0], difference))

    print("%d cases; %d differ" % (len(cases), len(differing)))
    if args.stamps:
        print("time-outs: the largest difference of a pause between the builds %.3f s" % largest)
    for name, difference in sorted(differing):
        print("%s: %s" % (name, difference))
    sys.stdout.flush()
    print("(%.0f s)" % (time.monotonic() - started), file=sys.stderr)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
