"""Serial-line file transfer with XModem, YModem, YModem-G, ZModem and Kermit.

    import talvex

    talvex.send("/dev/ttyUSB0", ["image.bin"], protocol="ymodem")
    talvex.receive("/dev/ttyUSB0", "incoming/")

    with talvex.open("/dev/ttyUSB0", baud=115200) as port:
        port.send(["a.bin", "b.bin"], protocol="zmodem")

A port is a device path, or any open object with fileno() (a pyserial
Serial, a socket): such a line is used as it stands, with the settings its
owner gave it, and is never closed here. Each call returns one FileResult per
file and raises TalvexError when the transfer does not finish.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Iterable, List, Optional, Protocol, Sequence, Union

from . import _native

__all__ = [
    "FileResult",
    "Port",
    "PortError",
    "ProgressFn",
    "TalvexError",
    "TransferAborted",
    "TransferRefused",
    "TransferStopped",
    "VirtualCable",
    "PROTOCOLS",
    "open",
    "receive",
    "send",
    "version",
]

#: The protocol names, as the talvex command spells them.
PROTOCOLS = {
    "xmodem": 0,
    "xmodem-crc": 1,
    "xmodem-1k": 2,
    "ymodem": 3,
    "ymodem-g": 4,
    "zmodem": 5,
    "kermit": 6,
}

_PARITIES = {"none": 0, "odd": 1, "even": 2, "mark": 3, "space": 4}
_FLOWS = {"none": 0, "xonxoff": 1, "rtscts": 2, "hardware": 2}
_COLLISIONS = {"overwrite": 0, "backup": 1, "rename": 2, "skip": 3}
_STOP_BITS = {1: 1, 1.5: 15, 2: 2}


class HasFileno(Protocol):
    def fileno(self) -> int: ...


PortLike = Union[str, "os.PathLike[str]", HasFileno]
#: progress(file_name, bytes_done, bytes_expected); bytes_expected is 0 when
#: the protocol carries no size (XModem).
ProgressFn = Callable[[str, int, int], None]


@dataclass(frozen=True)
class FileResult:
    """What became of one file of a transfer."""

    name: str  #: as listed (send) or announced by the sender (receive)
    path: Optional[str]  #: where it was read from or stored; None when it was not stored
    bytes: int  #: bytes sent or stored
    size: int  #: the announced or known size, 0 when unknown
    seconds: float
    complete: bool  #: it went through whole

    @property
    def rate(self) -> float:
        """Bytes a second."""
        return self.bytes / self.seconds if self.seconds > 0 else 0.0


class TalvexError(Exception):
    """A transfer or a port that failed.

    message is the control's own sentence ("Can not open port /dev/ttyUSB9.");
    reason the operating system's reason behind it ("no such file or
    directory"), "" when there is none; files what got through before the
    failure."""

    def __init__(self, status: int, message: str, reason: str = "", files: Sequence[FileResult] = ()):
        self.status = status
        self.message = message
        self.reason = reason
        self.files: List[FileResult] = list(files)
        super().__init__(f"{message} ({reason})" if reason else message)


class PortError(TalvexError):
    """The port could not be opened or used."""


class TransferRefused(TalvexError):
    """The transfer did not start: a missing file, a directory that cannot be used."""


class TransferAborted(TalvexError):
    """The transfer began and failed: the peer cancelled, too many errors, time-outs."""


class TransferStopped(TalvexError):
    """Port.stop() (or Ctrl-C) ended the transfer."""


_ERRORS = {
    _native.E_PORT: PortError,
    _native.E_NO_LINE: PortError,
    _native.E_REFUSED: TransferRefused,
    _native.E_ABORTED: TransferAborted,
    _native.E_STOPPED: TransferStopped,
}


def version() -> str:
    """The C library's version."""
    return _native.lib().talvex_version().decode()


def _text(raw: Optional[bytes]) -> str:
    return os.fsdecode(raw) if raw else ""


def _choice(table: dict, value: Any, what: str) -> int:
    key = value.lower() if isinstance(value, str) else value
    if key not in table:
        known = ", ".join(str(k) for k in table)
        raise ValueError(f"unknown {what} {value!r}; one of: {known}")
    return table[key]


class Port:
    """One serial line, open until close() (or the end of a with block).

    port: a device path ("/dev/ttyUSB0", a pty, "COM1" for /dev/ttyS0), or
    an open object with fileno(), used as it stands. baud, data_bits,
    parity ("none", "odd", "even", "mark", "space"), stop_bits (1, 1.5, 2)
    and flow ("none", "xonxoff", "rtscts") apply to a path only."""

    def __init__(
        self,
        port: PortLike,
        baud: int = 115200,
        *,
        data_bits: int = 8,
        parity: str = "none",
        stop_bits: float = 1,
        flow: str = "none",
    ):
        self._lib = _native.lib()
        self._handle: Optional[int] = self._lib.talvex_new()
        if not self._handle:
            raise MemoryError("talvex_new")
        self._line_object = None  # keeps a fileno() object alive while in use
        self._run_lock = threading.Lock()
        try:
            if hasattr(port, "fileno") and not isinstance(port, (str, bytes, os.PathLike)):
                fd = port.fileno()
                name = getattr(port, "port", None) or getattr(port, "name", None) or f"descriptor {fd}"
                self._line_object = port
                self._check(self._lib.talvex_use_fds(self._handle, fd, fd, os.fsencode(str(name))))
            else:
                line = _native.Line()
                self._lib.talvex_line_init(ctypes.byref(line))
                line.baud = int(baud)
                line.data_bits = int(data_bits)
                line.parity = _choice(_PARITIES, parity, "parity")
                line.stop_bits = _choice(_STOP_BITS, stop_bits, "number of stop bits")
                line.flow = _choice(_FLOWS, flow, "flow control")
                self._check(self._lib.talvex_open_port(self._handle, os.fsencode(os.fspath(port)), ctypes.byref(line)))
        except BaseException:
            self.close()
            raise

    # Life.

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the port (a fileno() line is given back as it was). A
        transfer under way on another thread is stopped first."""
        if self._handle is None:
            return
        if not self._run_lock.acquire(blocking=False):
            self._lib.talvex_stop(self._handle)
            self._run_lock.acquire()
        try:
            if self._handle is not None:
                self._lib.talvex_free(self._handle)
                self._handle = None
                self._line_object = None
        finally:
            self._run_lock.release()

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # Transfers.

    def send(
        self,
        files: Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]],
        protocol: str = "zmodem",
        progress: Optional[ProgressFn] = None,
    ) -> List[FileResult]:
        """Sends the files, which must be in one directory (the names go
        on the line without it). Returns when the transfer has ended."""
        if isinstance(files, (str, bytes, os.PathLike)):
            files = [files]
        paths = [os.path.abspath(os.fspath(f)) for f in files]
        if not paths:
            raise ValueError("no file to send")
        directories = {os.path.dirname(p) for p in paths}
        if len(directories) != 1:
            raise ValueError("the files to send must be in one directory: " + ", ".join(sorted(directories)))
        directory = directories.pop()
        names = [os.fsencode(os.path.basename(p)) for p in paths]
        array = (ctypes.c_char_p * len(names))(*names)
        self._prepare(protocol)

        def run() -> int:
            return self._lib.talvex_send(self._handle, os.fsencode(directory), array, len(names))

        return self._transfer(run, progress, directory, True)

    def receive(
        self,
        directory: Union[str, "os.PathLike[str]"] = ".",
        protocol: str = "zmodem",
        progress: Optional[ProgressFn] = None,
        *,
        name: Optional[str] = None,
        collision: str = "overwrite",
        keep_partial: bool = False,
    ) -> List[FileResult]:
        """Receives into directory. XModem carries no name: give `name`.
        collision: "overwrite" (the library's default), "backup",
        "rename" or "skip". A file's name from the sender never leads
        out of the directory."""
        code = self._prepare(protocol)
        if code <= PROTOCOLS["xmodem-1k"] and not name:
            raise ValueError("XModem carries no file name: give name=")
        self._check(self._lib.talvex_set_collision(self._handle, _choice(_COLLISIONS, collision, "collision policy")))
        self._check(self._lib.talvex_set_keep_partial(self._handle, 1 if keep_partial else 0))
        folder = os.path.abspath(os.fspath(directory))
        encoded_name = os.fsencode(name) if name else None

        def run() -> int:
            return self._lib.talvex_receive(self._handle, os.fsencode(folder), encoded_name)

        return self._transfer(run, progress, folder, False)

    def stop(self) -> None:
        """Stops the transfer under way, from any thread; the transfer's
        call raises TransferStopped."""
        if self._handle is not None:
            self._lib.talvex_stop(self._handle)

    # Inside.

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("the port is closed")
        return self._handle

    def _prepare(self, protocol: str) -> int:
        self._live()
        code = _choice(PROTOCOLS, protocol, "protocol")
        self._check(self._lib.talvex_set_protocol(self._handle, code))
        return code

    def _check(self, status: int, files: Sequence[FileResult] = ()) -> None:
        if status == _native.OK:
            return
        message = _text(self._lib.talvex_message(self._handle)) if self._handle else ""
        reason = _text(self._lib.talvex_os_reason(self._handle)) if self._handle else ""
        if status == _native.E_ARGUMENT:
            raise ValueError(message or "invalid argument")
        if not message:
            message = _text(self._lib.talvex_status_text(status))
        raise _ERRORS.get(status, TalvexError)(status, message, reason, files)

    def _results(self, directory: str, sending: bool) -> List[FileResult]:
        out: List[FileResult] = []
        record = _native.FileResult()
        for i in range(self._lib.talvex_file_count(self._handle)):
            self._lib.talvex_file_result_at(self._handle, i, ctypes.byref(record))
            name = _text(record.name)
            stored = _text(record.stored)
            path: Optional[str]
            if sending:
                path = os.path.join(directory, name)
            elif stored:
                path = os.path.join(directory, stored)
            else:
                path = None
            out.append(
                FileResult(
                    name=name,
                    path=path,
                    bytes=int(record.bytes),
                    size=int(record.size),
                    seconds=float(record.seconds),
                    complete=bool(record.complete),
                )
            )
        return out

    def _transfer(
        self, run: Callable[[], int], progress: Optional[ProgressFn], directory: str, sending: bool
    ) -> List[FileResult]:
        handle = self._live()
        if not self._run_lock.acquire(blocking=False):
            raise TalvexError(_native.E_BUSY, "A transfer runs on this port already.")
        failure: List[BaseException] = []

        def on_event(_user: Optional[int], event_ptr: Any) -> None:
            # Called on the transfer's thread. An exception cannot cross the
            # C frames: it stops the transfer and is raised from the call.
            if progress is None or failure:
                return
            event = event_ptr.contents
            if event.kind != _native.EVENT_ONE_BLOCK_DONE:
                return
            try:
                progress(_text(event.file), int(event.bytes_done), int(event.bytes_expected))
            except BaseException as error:
                failure.append(error)
                self._lib.talvex_stop(handle)

        callback = _native.EVENT_FN(on_event)
        status_box: List[int] = []
        try:
            self._check(self._lib.talvex_set_callback(handle, callback, None))
            # The transfer runs on a thread of its own (ctypes lets go of the
            # interpreter lock during the call), so that Ctrl-C reaches this
            # thread at once and stops the transfer instead of waiting for
            # it to end.
            worker = threading.Thread(target=lambda: status_box.append(run()), name="talvex-transfer", daemon=True)
            worker.start()
            try:
                while worker.is_alive():
                    worker.join(0.2)
            except BaseException:
                self._lib.talvex_stop(handle)
                worker.join()
                raise
            if failure:
                raise failure[0]
            results = self._results(directory, sending)
            self._check(status_box[0] if status_box else _native.E_INTERNAL, results)
            return results
        finally:
            self._lib.talvex_set_callback(handle, _native.EVENT_FN(), None)
            del callback
            self._run_lock.release()


class VirtualCable:
    """A virtual null-modem cable: two pseudo-terminals joined by a relay
    thread, to try transfers without hardware. ends holds the two device
    paths; line_baud > 0 paces each direction like a line of that rate."""

    def __init__(self, line_baud: int = 0):
        self._lib = _native.lib()
        self._cable: Optional[int] = self._lib.talvex_cable_new(int(line_baud))
        if not self._cable:
            raise OSError("the pseudo-terminals of the cable could not be made")
        self.ends = (_text(self._lib.talvex_cable_end(self._cable, 0)), _text(self._lib.talvex_cable_end(self._cable, 1)))

    def close(self) -> None:
        if self._cable:
            self._lib.talvex_cable_free(self._cable)
            self._cable = None

    def __enter__(self) -> "VirtualCable":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def open(port: PortLike, baud: int = 115200, **line: Any) -> Port:
    """A Port for a with block: `with talvex.open(path) as port: ...`."""
    return Port(port, baud, **line)


_LINE_OPTIONS = ("data_bits", "parity", "stop_bits", "flow")


def _split(options: dict) -> tuple:
    line = {k: options.pop(k) for k in _LINE_OPTIONS if k in options}
    return line, options


def send(
    port: PortLike,
    files: Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]],
    protocol: str = "zmodem",
    baud: int = 115200,
    progress: Optional[ProgressFn] = None,
    **options: Any,
) -> List[FileResult]:
    """Opens `port`, sends `files`, closes the port. options: the line
    settings of Port (data_bits, parity, stop_bits, flow)."""
    line, rest = _split(dict(options))
    if rest:
        raise TypeError("send() got unexpected options: " + ", ".join(sorted(rest)))
    _choice(PROTOCOLS, protocol, "protocol")  # before the port opens
    with Port(port, baud, **line) as opened:
        return opened.send(files, protocol=protocol, progress=progress)


def receive(
    port: PortLike,
    directory: Union[str, "os.PathLike[str]"] = ".",
    protocol: str = "zmodem",
    baud: int = 115200,
    progress: Optional[ProgressFn] = None,
    **options: Any,
) -> List[FileResult]:
    """Opens `port`, receives into `directory`, closes the port. options:
    the line settings of Port, and name, collision and keep_partial of
    Port.receive."""
    line, rest = _split(dict(options))
    unknown = set(rest) - {"name", "collision", "keep_partial"}
    if unknown:
        raise TypeError("receive() got unexpected options: " + ", ".join(sorted(unknown)))
    # Checked before the port opens.
    if _choice(PROTOCOLS, protocol, "protocol") <= PROTOCOLS["xmodem-1k"] and not rest.get("name"):
        raise ValueError("XModem carries no file name: give name=")
    _choice(_COLLISIONS, rest.get("collision", "overwrite"), "collision policy")
    with Port(port, baud, **line) as opened:
        return opened.receive(directory, protocol=protocol, progress=progress, **rest)
