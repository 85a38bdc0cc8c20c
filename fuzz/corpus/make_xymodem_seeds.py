#!/usr/bin/env python3
"""Writes the seed corpus of the XModem/YModem and settings fuzz targets:
real frames and replies, in the turn format of fuzz/fuzz_line.h (byte 0 the
variant, then turns of a 16-bit little-endian length and that many bytes).
Run it from anywhere; it writes beside itself."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SOH, STX, EOT, ACK, NAK, CAN, SUB = 1, 2, 4, 6, 21, 24, 26
XCHK, XCRC, X1K, YMODEM, YMODEMG = range(5)


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(number, data, checksum=False):
    head = SOH if len(data) == 128 else STX
    body = bytes([head, number & 0xFF, 255 - (number & 0xFF)]) + bytes(data)
    if checksum:
        return body + bytes([sum(data) & 0xFF])
    crc = crc16(data)
    return body + bytes([crc >> 8, crc & 0xFF])


def blocks(content, size, checksum=False):
    out = []
    for number, at in enumerate(range(0, len(content), size), start=1):
        piece = content[at:at + size]
        out.append(frame(number, piece + bytes([SUB]) * (size - len(piece)), checksum))
    return out


def header(name, size):
    info = name.encode() + b"\0" + str(size).encode()
    return frame(0, info + bytes(128 - len(info)))


END_OF_BATCH = frame(0, bytes(128))


def seed(variant, turns):
    out = bytes([variant])
    for turn in turns:
        out += struct.pack("<H", len(turn)) + bytes(turn)
    return out


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


content = bytes((i * 7 + 3) & 0xFF for i in range(300))

# What a sender says, answering the receiver's writes in turn.
receive = {
    "xmodem_crc": seed(XCRC, [b""] + blocks(content, 128) + [[EOT]]),
    "xmodem_checksum": seed(XCHK, [b""] + blocks(content, 128, True) + [[EOT]]),
    "xmodem_1k": seed(X1K, [b""] + blocks(content * 4, 1024) + [[EOT]]),
    "ymodem": seed(YMODEM, [b"", header("a.txt", 300)] + blocks(content, 128) + [[EOT], END_OF_BATCH]),
    "ymodem_g": seed(YMODEMG, [b"", header("g.bin", 300) + b"".join(blocks(content, 128)) + bytes([EOT]),
                               b"", END_OF_BATCH]),
    "damaged_header_byte": seed(XCRC, [b"", blocks(content, 128)[0], bytes([0x41]) + blocks(content, 128)[1][1:],
                                       blocks(content, 128)[1], [EOT]]),
    "cancel": seed(XCRC, [b"", blocks(content, 128)[0], [CAN] * 8 + [8] * 8]),
}
for name, data in receive.items():
    write("xymodem_receive", name, data)

# What a receiver answers to the sender's writes: a 200-byte file (two
# blocks) and, in YModem, a second file of one byte.
send = {
    "xmodem_crc": seed(XCRC, [b"C", [ACK], [ACK], [ACK]]),
    "xmodem_checksum": seed(XCHK, [[NAK], [ACK], [ACK], [ACK]]),
    "xmodem_1k": seed(X1K, [b"C", [ACK], [ACK]]),
    "ymodem": seed(YMODEM, [b"C", [ACK, 67], [ACK], [ACK], [ACK, 67], [ACK, 67], [ACK], [ACK, 67], [ACK]]),
    "ymodem_g": seed(YMODEMG, [b"G", b"", b"", b"", [ACK, 71], b"", b"", [ACK, 71]]),
    "naks_and_noise": seed(XCRC, [b"C", [NAK], [0x3F, ACK], [0x99], [ACK], [NAK], [ACK]]),
    "cancel": seed(XCRC, [b"C", [CAN] * 6]),
}
for name, data in send.items():
    write("xymodem_send", name, data)

# Settings files as the command saves them.
write("settings", "saved", b"BaudRate=115200\nDataBits=8\nFlowControl=0\nInputQ=8192\nOutputQ=8192\nParity=0\n"
      b"Port=/dev/ttyUSB0\nStopBit=0\nXferMode=0\nXferProtocol=3\nXferWorkDir=/tmp\nXonChar=17\nXoffChar=19\n")
write("settings", "odd_line", b"# a comment\n\nBaudRate=300\nParity=2\nStopBit=2\nDataBits=5\nFlowControl=3\n")
