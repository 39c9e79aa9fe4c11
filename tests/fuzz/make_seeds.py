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
    "files": "t1 load rssi /nonexistent/rssi.bin\nt2 save /nonexistent/rssi.bin",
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


# ---- mDNS answers through the search ----------------------------------------
def dns_name(text):
    out = b""
    for label in text.strip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def rr(name, rtype, data, ttl=120):
    return name + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data


def dns_answer(answers, additional=()):
    head = struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additional))
    return head + b"".join(answers) + b"".join(additional)


SERVICE = dns_name("_mesh._udp.local")
INSTANCE = dns_name("QDB-0001._mesh._udp.local")
ptr = rr(SERVICE, 12, INSTANCE)
txt = rr(INSTANCE, 16, b"\x0asn=QDB-0001\x08model=Q1\x05flag")
a = rr(dns_name("qdb-0001.local"), 1, bytes([127, 0, 0, 2]))
srv = rr(INSTANCE, 33, struct.pack(">HHH", 0, 0, 5656) + dns_name("qdb-0001.local"))
compressed = struct.pack(">HHHHHH", 0, 0x8400, 0, 2, 0, 0) + SERVICE + struct.pack(">HHIH", 12, 1, 120, 2) + b"\xc0\x0c" \
    + b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 120, 4) + bytes([127, 0, 0, 2])
loop = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 120, 2) + b"\xc0\x0c"
TICKS = b"\xff"
write("mdns", "found", b"\x05" + chunk(dns_answer([ptr, txt], [a, srv])) + TICKS * 3)
write("mdns", "compressed", b"\x06" + chunk(compressed) + TICKS)
write("mdns", "loop", b"\x07" + chunk(loop) + b"\x08" + chunk(b"\x00" * 11))
write("mdns", "timeout", TICKS * 40 + b"\x09" + chunk(dns_answer([ptr])))

# ---- configuration text ------------------------------------------------------
with open(os.path.join(HERE, "..", "..", "config", "fab.cfg"), "rb") as f:
    write("config", "example", f.read())
write("config", "small", '{"logDir": ".", "resultsDb": "", "generatorIP": "127.0.0.11", "analyzerIP": "127.0.0.10", '
      '"rxPaths": {"5500": "32"}, "txPaths": {"5500": "3.0"}, "minDBCs": {"20": "45"}, '
      '"uiAllow": ["127.0.0.1", "10.20.0.0/24"], "registerKey": "00112233445566778899aabbccddeeff"}')
write("config", "bad-types", '{"logDir": 5, "rssi": {"initPower": "x"}, "tssi": [], "uiAllow": ["10.0.0.0/33", 7], '
      '"rxPaths": {"a": "b"}}')
write("config", "truncated", '{"logDir": "../logs", "rxPaths": {"2412": "28", ')

# ---- instrument replies ------------------------------------------------------
def reply(text):
    data = text.encode() if isinstance(text, str) else text
    return b"\x01" + u16(len(data)) + data


def ops(*pairs):
    flat = b"".join(bytes([o, a]) for o, a in pairs)
    return bytes([len(pairs)]) + flat


OPEN = b"\x01" + b"\x01" + reply("Fuzz,Analyzer,0001,1.0\n") + b"\x01" + b"\x01" + reply("Fuzz,Generator,0002,1.0\n")
SEND = b"\x01"
write("instrument", "acp", ops((5, 0), (8, 0)) + OPEN + SEND * 4 + SEND + reply("-12.5,-40.25,-41.5\n"))
write("instrument", "logplot", ops((9, 1), (9, 200)) + OPEN + SEND + reply("-50.1,-51.2,-49.0,-60\n") + SEND
      + reply("1," * 300 + "x\n"))
write("instrument", "chpower", ops((12, 1), (11, 3)) + OPEN + (SEND * 2 + reply("-20.5\n")) * 3 + SEND * 2
      + reply("nan\n"))
write("instrument", "setup", ops((2, 7), (3, 0), (4, 0), (6, 0), (7, 0), (10, 0), (13, 20), (14, 40)) + OPEN
      + SEND * 30 + reply("-33.3,2.1\n"))
write("instrument", "failures", ops((8, 0), (0, 0), (8, 0), (15, 0)) + b"\x00" + b"\x01\x00" + SEND + b"\x00")
write("instrument", "empty-replies", ops((8, 0), (9, 0), (11, 0)) + OPEN + SEND + reply("") + SEND + reply(",,,")
      + SEND * 2 + reply("\x00\x00"))

# ---- calibration file records ------------------------------------------------
def file_record(name, data):
    head = bytearray(32)
    head[4:6] = u16(len(data))
    name_bytes = name.encode()[:24]
    head[8:8 + len(name_bytes)] = name_bytes
    return bytes(head) + data


write("calfile", "good", b"\x00" + file_record("rssi", bytes(range(64))))
write("calfile", "changed", b"\x01" + file_record("tssi_200m_2tx", b"\x10" * 100))
write("calfile", "short-answer", b"\x02" + file_record("gain", b"abc"))
write("calfile", "bad-length", b"\x00" + file_record("rssi", b"x" * 10)[:-1])
write("calfile", "no-name", b"\x00" + file_record("", b"x" * 4))
write("calfile", "long-name", b"\x00" + file_record("n" * 24, b"y" * 8))
write("calfile", "too-big", b"\x00" + file_record("big", b"z" * 3990))

# ---- device reports through their tasks --------------------------------------
TASKS = ["cpuid", "getsn device", "getsn board", "getsn cpuid", "register", "getprop 1 5", "getprop 3 1c", "setprop",
         "reboot", "upgrade app", "upgrade rom", "led", "clean", "cleardevicesn", "test button", "test port",
         "test mesh", "fac_sip", "gpio", "extopen", "channel", "bypass", "prepare", "start radio", "start spectrum",
         "start tone", "start aging", "measure phaseNoise", "load", "rssiA", "rssiB", "senseA", "senseB", "tssiA",
         "tssiB", "tssiChPA", "tssiChPB"]
GET_ACK, UPGRADE_STATUS, MESH_TOPO, MESH_MEASURE = 0, 1, 2, 3


def fab(n, text):
    return b"\x00" + bytes([n]) + chunk(text.encode())


def facsip(n, text):
    return b"\x01" + bytes([n]) + chunk(text.encode())


def test(n, text):
    return b"\x02" + bytes([n]) + chunk(text.encode())


def ump_report(pick, payload, seq=0):
    return b"\x04" + bytes([pick, seq]) + chunk(payload)


def ticks(n):
    return b"\x05" + bytes([n])


def task(name):
    return bytes([TASKS.index(name)])


write("reports", "cpuid", task("cpuid") + ump_report(GET_ACK, tlv(0x1c, b"\x01" * 12)) + ticks(5))
write("reports", "getsn", task("getsn device") + ump_report(GET_ACK, tlv(1, b"DSN-0001\x00")))
write("reports", "getprop", task("getprop 3 1c") + ump_report(GET_ACK, tlv(0x1c, b"\xab" * 12) + tlv(0x18, b"v1")))
write("reports", "setprop", task("setprop") + ump_report(GET_ACK, b"\x09\x01\x00"))
write("reports", "register", task("register") + b"\x03" + chunk(b"") + fab(1, "OK") + ticks(3))
write("reports", "reboot", task("reboot") + ticks(100) + ticks(0))
write("reports", "upgrade", task("upgrade app") + ump_report(UPGRADE_STATUS, b"\x01\x32") + ticks(2)
      + ump_report(UPGRADE_STATUS, b"\x02\x64") + ticks(2))
write("reports", "mesh", task("test mesh") + ump_report(MESH_TOPO, b"\x02\x00\x01\x00\x02\x00") + ticks(12)
      + ump_report(MESH_MEASURE, b"\x01" * 20))
write("reports", "port", task("test port") + fab(1, "port ok") + ticks(6) + fab(2, "ERROR: port"))
write("reports", "button", task("test button") + fab(1, "button pressed") + ticks(2))
write("reports", "fac-sip", task("fac_sip") + facsip(1, "type=9 result=PASS") + facsip(2, "{\"result\":1}"))
write("reports", "gpio", task("gpio") + facsip(1, "gpio=ok") + ticks(3))
write("reports", "radio", task("start radio") + test(1, "ok") + test(2, "rssi=-50,count=100") + ticks(3))
write("reports", "spectrum", task("start spectrum") + test(1, "ok") + ticks(10))
write("reports", "led", task("led") + fab(1, "OK") + fab(2, "ERROR"))
write("reports", "load", task("load") + b"\x03" + chunk(file_record("rssi", b"\x01\x02\x03\x04")))
RX = 'VALUE:{"fch":1,"snr":%d,"rssi_a":%d,"rssi_b":%d,"wrong":%d,"total":%d}'
write("reports", "rssi", task("rssiA") + test(1, "OK") + ticks(5) + test(2, RX % (5, -92, -100, 0, 1000)) + ticks(5)
      + test(3, RX % (40, -50, -72, 0, 1000)) + ticks(250) + test(4, "OK"))
write("reports", "rssi-invalid", task("rssiB") + test(1, "OK") + ticks(5) + test(2, 'VALUE:{"fch":0}') + ticks(5)
      + test(3, "ERROR:busy"))
write("reports", "sense", task("senseA") + ticks(3) + test(1, "OK") + ticks(6) + test(2, RX % (3, -91, -100, 3, 1000))
      + ticks(6) + test(3, RX % (3, -91, -100, 0, 0)) + ticks(6) + test(4, "OK"))
TX = 'VALUE:{"sar10":%d,"sar_avg":%d,"bb_ag":%d,"rf_ag":%d}'
write("reports", "tssi", task("tssiA") + test(1, "OK") + ticks(2) + test(2, "OK") + ticks(2) + test(3, TX % (400, 2, 11, 11))
      + ticks(2) + test(4, TX % (416, 2, 11, 11)) + ticks(10))
write("reports", "tssi-b", task("tssiB") + test(1, "OK") + ticks(2) + test(2, TX % (400, 2, 11, 12)) + ticks(3)
      + test(3, "VALUE:[]"))
write("reports", "tssi-chp", task("tssiChPB") + test(1, "OK") + ticks(2) + test(2, TX % (400, 2, 11, 12)) + ticks(3))
write("reports", "stranger-seq", task("getprop 1 5") + ump_report(GET_ACK, tlv(5, b"X"), seq=7) + ump_report(9, b""))


# ---- the bench simulator: device side ---------------------------------------
TSP_LOGIN, TSP_FILE_SAVE, TSP_FAB_OPER, TSP_FAC_SIP_TEST, TSP_TEST_OPER, TSP_FACREG = 0x08C2, 0x0108, 0x08CF, 0x08D3, 0x0160, 0x08CB
UMP_GET, UMP_SET, UMP_REBOOT, UMP_UPGRADE = 0x0004, 0x0005, 0x1104, 0x110A


def sim_raw(dev, data):
    return b"\x00" + bytes([dev]) + chunk(data)


def sim_clear(dev, t, body):
    return b"\x01" + bytes([dev]) + u16(t) + chunk(body)


def sim_sealed(dev, t, body):
    return b"\x02" + bytes([dev]) + u16(t) + chunk(body)


def sim_tunnel(dev, frame):
    return b"\x03" + bytes([dev]) + chunk(frame)


def sim_handshake(dev):
    return b"\x04" + bytes([dev])


def sim_ticks(n):
    return b"\x06" + bytes([n])


def numbered(n, text):
    return u32(n) + u16(len(text) + 1) + text.encode() + b"\x00"


LOGIN = sim_handshake(0) + sim_sealed(0, TSP_LOGIN, b"\x05" + b"\x00" * 63)
write("sim_device", "login", LOGIN + sim_tunnel(0, ump(UMP_GET, 1000, bytes([1, 5, 0]) + bytes([1, 1, 0]))))
write("sim_device", "props", LOGIN + sim_tunnel(0, ump(UMP_GET, 1001, bytes([3, 0x1c, 0, 3, 0x18, 0])))
      + sim_tunnel(0, ump(UMP_SET, 1002, bytes([1]) + tlv(9, b"\x34\x12"))))
write("sim_device", "operations", LOGIN + sim_clear(0, TSP_FAB_OPER, numbered(1, "button"))
      + sim_clear(0, TSP_FAC_SIP_TEST, numbered(2, "type=9 a=1"))
      + sim_clear(0, TSP_TEST_OPER, u32(3) + b"test_stop\x00") + sim_clear(0, TSP_FACREG, b"\x00" * 64))
write("sim_device", "files", LOGIN + sim_clear(0, TSP_FILE_SAVE, file_record("cal", b"\x01" * 16))
      + sim_clear(0, TSP_FILE_LOAD, b"cal\x00" + b"\x00" * 20) + sim_clear(0, TSP_FILE_LOAD, b"rssi\x00"))
write("sim_device", "reboot", LOGIN + sim_tunnel(0, ump(UMP_REBOOT, 1003, b"")) + sim_ticks(255) + sim_ticks(80)
      + sim_tunnel(0, ump(UMP_UPGRADE, 1004, tlv(1, b"\x01") + tlv(2, b"0123456789abcdef0123456789abcdef")
                          + tlv(3, b"http://h/a.img"))) + sim_ticks(200))
write("sim_device", "spoiled", sim_handshake(1) + sim_sealed(1, TSP_LOGIN, b"\x05" + b"\x00" * 63)
      + sim_tunnel(1, ump(UMP_GET, 1000, b"\x01\x05\x00")))
write("sim_device", "garbage", sim_raw(0, b"\xae\x31" + b"\xff" * 10) + sim_raw(1, b"") + sim_clear(0, TSP_UMP, b"\x00" * 8)
      + sim_sealed(0, TSP_UMP, b"\x00\x00") + sim_clear(0, TSP_HANDSHAKE, b"\x00" * 5 + b"\x01\xff\xff"))
query = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + SERVICE + struct.pack(">HH", 12, 1)
write("sim_device", "mdns", b"\x05" + chunk(query) + b"\x05" + chunk(query[:15]))

# ---- the bench simulator: ONC RPC and VXI-11 --------------------------------
# Watches in set-up order: device 0, device 1, the mDNS responder, then per
# instrument (analyzer, generator) its core listener, TCP and UDP portmapper;
# an accepted connection is appended after them.
ANALYZER_CORE, ANALYZER_TCP_PORTMAP, ANALYZER_UDP_PORTMAP = 3, 4, 5
GENERATOR_CORE = 6
FIRST_ACCEPTED = 9
PORTMAP, VXI11_CORE = 100000, 0x0607AF


def xdr_u32(n):
    return struct.pack(">I", n & 0xffffffff)


def xdr_opaque(b):
    return xdr_u32(len(b)) + b + b"\x00" * ((4 - len(b) % 4) % 4)


def rpc_call(xid, prog, vers, proc, args):
    return xdr_u32(xid) + xdr_u32(0) + xdr_u32(2) + xdr_u32(prog) + xdr_u32(vers) + xdr_u32(proc) \
        + xdr_u32(0) + xdr_u32(0) + xdr_u32(0) + xdr_u32(0) + args


def record(body):
    return xdr_u32(0x80000000 | len(body)) + body


def to(watch, data):
    return bytes([watch]) + chunk(data)


getport_tcp = rpc_call(1, PORTMAP, 2, 3, xdr_u32(VXI11_CORE) + xdr_u32(1) + xdr_u32(6) + xdr_u32(0))
create_link = rpc_call(2, VXI11_CORE, 1, 10, xdr_u32(1) + xdr_u32(0) + xdr_u32(0) + xdr_opaque(b"inst0"))
write_idn = rpc_call(3, VXI11_CORE, 1, 11, xdr_u32(0) + xdr_u32(3000) + xdr_u32(0) + xdr_u32(8) + xdr_opaque(b"*IDN?\n"))
read_reply = rpc_call(4, VXI11_CORE, 1, 12, xdr_u32(0) + xdr_u32(2048) + xdr_u32(3000) + xdr_u32(0) + xdr_u32(0)
                      + xdr_u32(0))
destroy = rpc_call(5, VXI11_CORE, 1, 23, xdr_u32(0))
write("sim_vxi11", "portmap-udp", to(ANALYZER_UDP_PORTMAP, getport_tcp)
      + to(ANALYZER_UDP_PORTMAP, rpc_call(6, PORTMAP, 2, 0, b""))
      + to(ANALYZER_UDP_PORTMAP, rpc_call(7, 100000, 4, 3, b"\x00" * 20)))
write("sim_vxi11", "portmap-tcp", to(ANALYZER_TCP_PORTMAP, b"") + to(FIRST_ACCEPTED, record(getport_tcp)))
write("sim_vxi11", "idn", to(ANALYZER_CORE, b"") + to(FIRST_ACCEPTED, record(create_link) + record(write_idn))
      + to(FIRST_ACCEPTED, record(read_reply)) + to(FIRST_ACCEPTED, record(destroy)))


def scpi_exchange(command, xid=10):
    w = rpc_call(xid, VXI11_CORE, 1, 11, xdr_u32(0) + xdr_u32(3000) + xdr_u32(0) + xdr_u32(8) + xdr_opaque(command))
    r = rpc_call(xid + 1, VXI11_CORE, 1, 12, xdr_u32(0) + xdr_u32(2048) + xdr_u32(3000) + xdr_u32(0) + xdr_u32(0)
                 + xdr_u32(0))
    return record(w) + record(r)


write("sim_vxi11", "analyzer-queries", to(ANALYZER_CORE, b"") + to(FIRST_ACCEPTED, record(create_link))
      + to(FIRST_ACCEPTED, scpi_exchange(b":SENS:FREQ:CENT 5200 MHz\n") + scpi_exchange(b":FETC:ACP?\n", 20))
      + to(FIRST_ACCEPTED, scpi_exchange(b":CALC:MARK:PEAK:EXC?\n", 30) + scpi_exchange(b":FETC:CHP?\n", 40))
      + b"\xff" * 3)
write("sim_vxi11", "generator", to(GENERATOR_CORE, b"") + to(FIRST_ACCEPTED, record(create_link)
      + scpi_exchange(b":FREQ 2412MHz\n") + scpi_exchange(b":POW -60dBm\n", 20)))
write("sim_vxi11", "fragments", to(ANALYZER_CORE, b"") + to(FIRST_ACCEPTED, xdr_u32(8) + create_link[:8])
      + to(FIRST_ACCEPTED, xdr_u32(0x80000000 | (len(create_link) - 8)) + create_link[8:]) + to(FIRST_ACCEPTED, b""))
write("sim_vxi11", "bad-calls", to(ANALYZER_UDP_PORTMAP, b"\x00\x00\x00\x01") + to(ANALYZER_UDP_PORTMAP,
      rpc_call(8, 12345, 1, 0, b"")) + to(ANALYZER_CORE, b"") + to(FIRST_ACCEPTED, xdr_u32(0xffffffff) + b"\x00" * 8))

# ---- sequence: quorin-station's sequence files ----
for name in ("demo", "short"):
    with open(os.path.join(HERE, "..", "..", "config", "sequences", name + ".json"), "rb") as f:
        write("sequence", name, f.read())
write("sequence", "faults", b'{"name": "n", "version": "1", "vars": {"f": "5180"}, "unit": [{"name": "a", '
      b'"command": "measure rssiA ${f} ${sn}", "retries": 1.5, "values": ["v", "v"], '
      b'"limits": {"v": {"low": 6, "high": -6}, "w": {}}}], "cleanup": [{"name": "", "limts": 1}]}')
write("sequence", "unterminated", b'{"name": "n", "version": "1", "unit": [{"name": "a", "command": "x ${sn"}]}')
