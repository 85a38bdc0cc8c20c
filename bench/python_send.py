#!/usr/bin/env python3
"""A ZModem send of 1 MiB to rz over a paced virtual cable, once with the
talvex command and once with the Python package, on the same cable; prints
both times and how far apart they are.

    TALVEX_LIBRARY=build/libtalvex_c.so PYTHONPATH=python \\
        python3 bench/python_send.py build/talvex [LINE_BAUD] [ROUNDS]

The line is paced at LINE_BAUD (default 921600, so that a round takes about
11 s rather than the 91 s of 115200); the rounds alternate the two.
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import talvex


def rz(tty: str, cwd: str) -> subprocess.Popen:
    line = open(tty, "r+b", buffering=0)
    env = dict(os.environ)
    shim = os.environ.get("TALVEX_TEST_SHIM")
    if shim:
        env["LD_PRELOAD"] = shim
    peer = subprocess.Popen([shutil.which("rz"), "-y"], stdin=line, stdout=line, stderr=subprocess.DEVNULL,
                            cwd=cwd, env=env, start_new_session=True)
    line.close()
    return peer


def main() -> None:
    command = sys.argv[1]
    line_baud = int(sys.argv[2]) if len(sys.argv) > 2 else 921600
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp()
    source = os.path.join(work, "payload.bin")
    with open(source, "wb") as f:
        f.write(random.Random(1).randbytes(1 << 20))
    incoming = os.path.join(work, "in")
    os.mkdir(incoming)
    times = {"command": [], "python": []}
    with talvex.VirtualCable(line_baud) as cable:
        ours, theirs = cable.ends
        for _ in range(rounds):
            for way in ("command", "python"):
                peer = rz(theirs, incoming)
                start = time.monotonic()
                if way == "command":
                    subprocess.run([command, "send", "-q", "-p", "zmodem", "-b", "115200", "--port", ours, source],
                                   check=True)
                else:
                    talvex.send(ours, [source], protocol="zmodem", baud=115200)
                times[way].append(time.monotonic() - start)
                if peer.wait(60) != 0:
                    raise SystemExit("rz failed")
                with open(os.path.join(incoming, "payload.bin"), "rb") as a, open(source, "rb") as b:
                    if a.read() != b.read():
                        raise SystemExit("the copy differs")
    shutil.rmtree(work)
    cmd, py = statistics.median(times["command"]), statistics.median(times["python"])
    print(f"line {line_baud} baud, 1 MiB ZModem to rz, median of {rounds}:")
    print(f"  command {cmd:.2f} s  {times['command']}")
    print(f"  python  {py:.2f} s  {times['python']}")
    print(f"  python / command = {py / cmd:.3f}")


if __name__ == "__main__":
    main()
