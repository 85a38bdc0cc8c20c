"""The Python package against lrzsz over socat pty pairs.

Each test joins two pseudo-terminals with socat: the peer (rz, rb, rx, sz,
sb, sx) gets one end as its standard input and output, our side takes the
other end by path, as a pyserial Serial, or through a socket that socat
bridges to the pty. TALVEX_TEST_SHIM names the drain shim to preload into
the peers; TALVEX_LIBRARY the C library when it is not installed.
"""

from __future__ import annotations

import os
import random
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Iterator, List, Optional

import pytest
import serial

import talvex

PEERS_REQUIRED = os.environ.get("CI") == "true"


def need(program: str) -> str:
    path = shutil.which(program)
    if path is None:
        if PEERS_REQUIRED:
            pytest.fail(f"{program} is not installed (CI=true)")
        pytest.skip(f"{program} is not installed")
    return path


def payload(path: Path, size: int, seed: int) -> bytes:
    data = bytearray(random.Random(seed).randbytes(size))
    if data:
        data[-1] = 0x55  # XModem receivers strip trailing SUB padding
    path.write_bytes(bytes(data))
    return bytes(data)


class Link:
    """socat between two ptys (or a pty and a Unix socket), both given by path."""

    def __init__(self, tmp: Path, socket_end: bool = False):
        self.ours = str(tmp / ("line.sock" if socket_end else "ours"))
        self.theirs = str(tmp / "theirs")
        ours = f"UNIX-LISTEN:{self.ours}" if socket_end else f"pty,raw,echo=0,link={self.ours}"
        # socat opens its second address once the first is there: a
        # listening socket goes second, so that the pty exists before anyone
        # connects.
        self.process = subprocess.Popen(
            [need("socat"), f"pty,raw,echo=0,link={self.theirs}", ours],
            start_new_session=True,
            stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.ours) and os.path.exists(self.theirs)):
            if time.monotonic() > deadline:
                raise RuntimeError("socat made no ptys")
            time.sleep(0.02)

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)


@pytest.fixture
def link(tmp_path: Path) -> Iterator[Link]:
    made = Link(tmp_path)
    yield made
    made.close()


class Peer:
    """A peer program with the far end of the link as its stdin and stdout."""

    def __init__(self, argv: List[str], tty: str, cwd: Path):
        env = dict(os.environ)
        shim = os.environ.get("TALVEX_TEST_SHIM")
        if shim:
            env["LD_PRELOAD"] = shim
        self.log = cwd / f"{Path(argv[0]).name}.log"
        with open(tty, "r+b", buffering=0) as line, open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [need(argv[0])] + argv[1:],
                stdin=line,
                stdout=line,
                stderr=log,
                cwd=cwd,
                env=env,
                start_new_session=True,
            )

    def wait(self, timeout: float = 60) -> int:
        try:
            return self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def open_port(kind: str, link: Link) -> tuple:
    """The port argument for `kind`, and what to close afterwards."""
    if kind == "path":
        return link.ours, None
    if kind == "serial":
        port = serial.Serial(link.ours, 115200, timeout=0)
        return port, port
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(link.ours)
    return sock, sock


# direction, protocol, peer's command line, how our side holds the line, size
TRANSFERS = [
    ("send", "zmodem", ["rz"], "path", 300_001),
    ("send", "zmodem", ["rz"], "socket", 70_000),
    ("send", "ymodem", ["rb"], "serial", 100_003),
    ("send", "xmodem-1k", ["rx", "-c", "a.bin"], "path", 64 * 1024),
    ("receive", "zmodem", ["sz", "a.bin"], "serial", 200_007),
    ("receive", "ymodem", ["sb", "a.bin"], "path", 100_003),
    ("receive", "xmodem-crc", ["sx", "a.bin"], "path", 20_000),
]


@pytest.mark.parametrize(
    "direction,protocol,argv,kind,size",
    TRANSFERS,
    ids=[f"{t[0]}-{t[1]}-{t[2][0]}-{t[3]}" for t in TRANSFERS],
)
def test_transfer_with_lrzsz(tmp_path: Path, direction: str, protocol: str, argv: List[str], kind: str, size: int):
    link = Link(tmp_path, socket_end=kind == "socket")
    ours, theirs = tmp_path / "ours-dir", tmp_path / "theirs-dir"
    ours.mkdir()
    theirs.mkdir()
    source = (ours if direction == "send" else theirs) / "a.bin"
    data = payload(source, size, seed=size)
    progress: List[tuple] = []

    peer = Peer(argv, link.theirs, theirs)
    port, holder = open_port(kind, link)
    try:
        if direction == "send":
            results = talvex.send(port, [source], protocol=protocol, progress=lambda *p: progress.append(p))
        else:
            name = "a.bin" if protocol.startswith("xmodem") else None
            results = talvex.receive(port, ours, protocol=protocol, name=name, progress=lambda *p: progress.append(p))
    finally:
        if holder is not None:
            holder.close()
    assert peer.wait() == 0, peer.log.read_text()
    link.close()

    copy = (theirs if direction == "send" else ours) / "a.bin"
    assert copy.read_bytes() == data
    assert len(results) == 1
    result = results[0]
    assert (result.name, result.complete, result.bytes) == ("a.bin", True, size)
    assert result.path == str(source if direction == "send" else copy)
    assert result.seconds > 0 and result.rate > 0
    done = [p[1] for p in progress]
    assert done and done == sorted(done) and done[-1] <= size
    assert all(p[0] == "a.bin" for p in progress)


def test_a_port_for_several_transfers(tmp_path: Path, link: Link):
    ours, theirs = tmp_path / "ours-dir", tmp_path / "theirs-dir"
    ours.mkdir()
    theirs.mkdir()
    first = payload(ours / "one.bin", 5000, 1)
    second = payload(ours / "two.bin", 7000, 2)
    back = payload(theirs / "back.bin", 3000, 3)
    peer = Peer(["sh", "-c", f"{need('rz')} && {need('sz')} back.bin"], link.theirs, theirs)
    with talvex.open(link.ours, baud=115200) as port:
        sent = port.send([ours / "one.bin", ours / "two.bin"])
        got = port.receive(ours)
    assert peer.wait() == 0
    assert [r.name for r in sent] == ["one.bin", "two.bin"]
    assert [r.name for r in got] == ["back.bin"]
    assert (theirs / "one.bin").read_bytes() == first
    assert (theirs / "two.bin").read_bytes() == second
    assert (ours / "back.bin").read_bytes() == back
    assert port.closed
    with pytest.raises(ValueError, match="closed"):
        port.send([ours / "one.bin"])


def test_missing_port(tmp_path: Path):
    payload(tmp_path / "a.bin", 10, 1)
    with pytest.raises(talvex.PortError) as caught:
        talvex.send("/dev/talvex-no-such-port", [tmp_path / "a.bin"])
    assert "/dev/talvex-no-such-port" in caught.value.message
    assert caught.value.reason
    assert caught.value.reason in str(caught.value)


def test_peer_that_cancels(tmp_path: Path, link: Link):
    payload(tmp_path / "a.bin", 50_000, 1)

    def cancel() -> None:
        # A receiver that answers the sender's first bytes with a cancel.
        with open(link.theirs, "r+b", buffering=0) as line:
            line.read(1)
            line.write(b"\x18" * 10)
            time.sleep(1)

    canceller = threading.Thread(target=cancel)
    canceller.start()
    with pytest.raises(talvex.TransferAborted) as caught:
        talvex.send(link.ours, [tmp_path / "a.bin"], protocol="zmodem")
    canceller.join()
    assert caught.value.message
    assert not any(f.complete for f in caught.value.files)


@pytest.mark.parametrize(
    "call,match",
    [
        (lambda f: talvex.send("/dev/null", [f], protocol="zmodm"), "unknown protocol 'zmodm'"),
        (lambda f: talvex.receive("/dev/null", ".", protocol="xmodem"), "name="),
        (lambda f: talvex.send("/dev/null", [f], parity="purple"), "unknown parity"),
    ],
    ids=["unknown-protocol", "xmodem-without-name", "unknown-parity"],
)
def test_refused_before_the_line(tmp_path: Path, call, match: str):
    payload(tmp_path / "a.bin", 10, 1)
    with pytest.raises(ValueError, match=match):
        call(tmp_path / "a.bin")


def test_wrong_protocol_on_the_line(tmp_path: Path, link: Link):
    # The peer sends 1K blocks; plain XModem takes 128-byte blocks only, so
    # nothing may be stored as if it had been received.
    theirs = tmp_path / "theirs-dir"
    theirs.mkdir()
    payload(theirs / "a.bin", 10_000, 1)
    peer = Peer(["sx", "-k", "a.bin"], link.theirs, theirs)
    with pytest.raises(talvex.TransferAborted):
        talvex.receive(link.ours, tmp_path, protocol="xmodem", name="a.bin")
    peer.kill()
    assert not (tmp_path / "a.bin").exists()


@pytest.mark.parametrize("how", ["stop-from-thread", "progress-raises"])
def test_stopping_a_send(tmp_path: Path, link: Link, how: str):
    payload(tmp_path / "big.bin", 4 << 20, 1)
    theirs = tmp_path / "theirs-dir"
    theirs.mkdir()
    peer = Peer(["rz"], link.theirs, theirs)

    class Enough(Exception):
        pass

    blocks = []
    fifth_block = threading.Event()

    def progress(name: str, done: int, expected: int) -> None:
        blocks.append(done)
        if len(blocks) == 5:
            fifth_block.set()
            if how == "progress-raises":
                raise Enough()

    expected = Enough if how == "progress-raises" else talvex.TransferStopped
    with talvex.open(link.ours) as port:
        if how == "stop-from-thread":
            stopper = threading.Thread(target=lambda: fifth_block.wait(30) and port.stop())
            stopper.start()
        with pytest.raises(expected):
            port.send(tmp_path / "big.bin", progress=progress)
    peer.wait(30)
    received = theirs / "big.bin"
    assert not received.exists() or received.stat().st_size < 4 << 20
