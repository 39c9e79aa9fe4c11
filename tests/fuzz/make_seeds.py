#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

The seeds are committed; run this again only to change them. Each seed is a
small, well-formed input that reaches one path of its target, so the fuzzer
starts from inside the protocol instead of rediscovering its framing. Inputs
of past findings live beside them under their own names and are never
rewritten here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(directory, "seed-" + name), "wb") as f:
        f.write(data)


def u16(n):
    return struct.pack("<H", n)


def u32(n):
    return struct.pack("<I", n)


def chunk(b):
    return u16(len(b)) + b


def ump(cmd, seq, payload):
    """A UMP frame as the device sends it: magic, flags, cmd, length, seq."""
    head = bytearray(24)
    head[0] = 0x53
    head[11] = 0x05
    head[12:14] = u16(cmd)
    head[14:16] = u16(len(payload))
    head[18:22] = u32(seq)
    return bytes(head) + payload


def tlv(tag, value):
    return bytes([tag, len(value)]) + value


# ---- UI datagrams: one per line --------------------------------------------
UI_SESSIONS = {
    "version": "t1 version",
    "help": "t1 help\nt2 help getprop",
    "check": "t1 check analyzer\nt2 check generator\nt3 check target\nt4 check acpower\nt5 check read\nt6 check peak",
    "signal": "t1 prepare\nt2 start radio\nt3 start spectrum flatness\nt4 ?\nt5 stop",
    "tone": "t1 start tone phaseNoise\nt2 measure phaseNoise\nt3 interrupt",
    "aging": "t1 start aging\nt1 ?\nt2 stop aging",
    "admin": "t0 add 127.0.0.2\nt1 cpuid\nt2 getsn device\nt3 getsn board\nt4 register board QDB-A1-0002",
    "reset": "t1 reset fuzz0 SN0123456789",
    "props": "t1 getprop 1 5\nt2 setprop 1 9 2 4660\nt3 getprop 3 1c",
    "files": "t1 load rssi /dev/null\nt2 save /dev/null",
    "upgrade": "t1 upgrade app 0123 http://h/a.img\nt2 ?",
    "service": "t1 reboot\nt2 led 1\nt3 clean\nt4 cleardevicesn\nt5 test button\nt6 test port\nt7 test mesh",
    "factory": "t1 gpio\nt2 extopen tx\nt3 channel AB\nt4 bypass a 2 1\nt5 test fac_sip type=9 a=1",
    "probes": "t1 ta1 127.0.0.10\nt2 ta2\nt3 ta3 127.0.0.12",
    "reload": "t1 reload\nt2 version",
    "junk": "\nt\n t1\nt1 \x01\xff\nt1 dance\n" + "x" * 300,
}
for name, text in UI_SESSIONS.items():
    # A blank line after each command lets its task end before the next.
    write("ui", name, text.replace("\n", "\n\n") if name != "junk" else text)

# ---- device datagrams -------------------------------------------------------
TSP_TEST_OPER_ACK, TSP_HANDSHAKE, TSP_LOGIN_ACK, TSP_AUTH_FAIL, TSP_UMP = 0x0161, 0x08C1, 0x08C3, 0x08C4, 0x08C5
TSP_AP_INFO, TSP_FACREG_ACK, TSP_FAB_OPER_ACK, TSP_FAC_SIP_TEST_ACK = 0x08C8, 0x08CC, 0x08D0, 0x08D4
TSP_FILE_LOAD = 0x0107
UMP_GET_ACK = 0x0006


def raw(data, stranger=False):
    return b"\x00" + bytes([1 if stranger else 0]) + chunk(data)


def clear(t, body):
    return b"\x01" + u16(t) + chunk(body)


def sealed(t, body):
    return b"\x02" + u16(t) + chunk(body)


def tunnel(frame):
    return b"\x03" + chunk(frame)


HANDSHAKE, TICK = b"\x04", b"\x05"
INIT, LOGGED_IN, WAITING, OLD_DEV, NEW_DEV, AUTH_FAILED = range(6)
SEALED, EXPECTING = 0x80, 0x40

login_reads = ump(UMP_GET_ACK, 1000, tlv(5, b"BSN-0001\x00") + tlv(1, b"DSN-0001\x00"))
write("device", "login", bytes([INIT | SEALED]) + TICK + HANDSHAKE + sealed(TSP_LOGIN_ACK, b"\x00" + u32(0x1234abcd))
      + TICK + tunnel(login_reads))
write("device", "waiting", bytes([WAITING | SEALED | EXPECTING]) + sealed(TSP_LOGIN_ACK, b"\x00" + u32(7))
      + TICK + tunnel(ump(UMP_GET_ACK, 1001, tlv(5, b"B\x00") + tlv(1, b"\x00"))))
write("device", "auth-fail", bytes([WAITING | EXPECTING]) + clear(TSP_AUTH_FAIL, b"\x01denied"))
write("device", "unsolicited", bytes([OLD_DEV | SEALED]) + HANDSHAKE + clear(TSP_AUTH_FAIL, b"\x01x") + TICK)
write("device", "ready-answers", bytes([NEW_DEV | SEALED])
      + clear(TSP_FAB_OPER_ACK, u32(1) + u16(2) + b"OK")
      + clear(TSP_FAC_SIP_TEST_ACK, u32(2) + u16(4) + b"PASS")
      + clear(TSP_TEST_OPER_ACK, u32(3) + b"rssi=-50")
      + clear(TSP_FILE_LOAD, b"\x00" * 40)
      + clear(TSP_FACREG_ACK, b"\x00ok")
      + clear(TSP_AP_INFO, b"\x00" * 130)
      + tunnel(ump(0x1111, 5, b"\x00" * 8)))
write("device", "bad-frames", bytes([OLD_DEV | SEALED]) + raw(b"\xae\x31" + b"\x00" * 10)
      + raw(b"\xae\x31\x00\x00\xc5\x08\xff\xff\x00\x00\x00\x00") + raw(b"\x00" * 5, stranger=True)
      + sealed(TSP_UMP, b"\x00\x00\x00\x00\xff\xff") + sealed(TSP_UMP, u32(1) + u16(24) + b"\x53" + b"\x00" * 23))
write("device", "clear-login", bytes([LOGGED_IN]) + TICK + clear(TSP_UMP, b"\x00" * 30) + clear(TSP_LOGIN_ACK, b"\x00" * 5))
write("device", "auth-failed-state", bytes([AUTH_FAILED | SEALED]) + TICK + tunnel(login_reads) + TICK)
