"""Static bridges end to end: a router namespace running `ostrel -f` with veth
links to four host namespaces; senders and receivers in the hosts.

Topology: host namespace hX has interface h-X, linked to r-X in the router;
IPv4 10.9.N.2 (host) / 10.9.N.1 (router), IPv6 fd09:N::2 / fd09:N::1, for
X = a, b, c, d and N = 1, 2, 3, 4.
"""
import hashlib
import json
import os
import queue
import re
import resource
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from netlab import CTL, OSTREL, PROBE, Router, read_log, sh, wait_until  # noqa: E402

PY = "/usr/bin/python3"
HOSTS = "abcd"

# Receiver: joins the group on its one interface and prints one line per
# datagram: length, TTL or hop limit, source address and port, digest.
RECEIVER = r"""
import hashlib, socket, struct, sys
group, port, dev = sys.argv[1], int(sys.argv[2]), sys.argv[3]
idx = socket.if_nametoindex(dev)
# Room for a few seconds of a test stream: this reader is slow, and a
# loaded machine may not schedule it for a while.
RCVBUFFORCE = 33
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, RCVBUFFORCE, 16 << 20)
    s.setsockopt(socket.IPPROTO_IPV6, 29, 0)  # IPV6_MULTICAST_ALL
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
    s.bind(("::", port))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", idx))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, RCVBUFFORCE, 16 << 20)
    s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL: this group only
    s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + bytes(4) + struct.pack("@i", idx))
print("READY", flush=True)
while True:
    data, anc, flags, src = s.recvmsg(70000, 256)
    ttl = -1
    for level, typ, val in anc:
        if typ in (socket.IP_TTL, socket.IPV6_HOPLIMIT):
            ttl = struct.unpack("@i", val[:4])[0]
    print(len(data), ttl, src[0], src[1], hashlib.sha256(data).hexdigest()[:16], flush=True)
"""

# Sender: one datagram per payload length, each from a new socket (a new
# source port), TTL 5, no loopback to the host's own sockets.
SENDER = r"""
import socket, sys, time
group, port, dev = sys.argv[1], int(sys.argv[2]), sys.argv[3]
idx = socket.if_nametoindex(dev)
for n in map(int, sys.argv[4].split(",")):
    data = bytes((i * 7 + n) & 255 for i in range(n))
    if ":" in group:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 5)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
        s.sendto(data, (group, port, 0, idx))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                     socket.inet_aton(sys.argv[5]))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.sendto(data, (group, port))
    s.close()
    time.sleep(0.002)
"""


def payload_digest(n):
    return hashlib.sha256(bytes((i * 7 + n) & 255 for i in range(n))).hexdigest()[:16]


class Reader:
    """Lines of a process's standard output, gathered by a thread."""

    def __init__(self, p):
        self.p = p
        self.q = queue.Queue()
        self.lines = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            self.q.put(line)

    def take(self, count, timeout=15):
        """Wait until `count` lines have come (or the timeout); all lines so far."""
        end = time.time() + timeout
        while len(self.lines) < count:
            try:
                self.lines.append(self.q.get(timeout=max(0.01, end - time.time())))
            except queue.Empty:
                break
        return self.lines

    def settle(self, quiet=0.5):
        """Everything that arrives until nothing has come for `quiet` seconds."""
        while True:
            try:
                self.lines.append(self.q.get(timeout=quiet))
            except queue.Empty:
                return self.lines


class Net(Router):
    def __init__(self, lab):
        super().__init__(lab)
        for n, x in enumerate(HOSTS, 1):
            self.add_host(x, addr_a="10.9.%d.1/24" % n, addr_b="10.9.%d.2/24" % n,
                          addr6_a="fd09:%d::1/64" % n, addr6_b="fd09:%d::2/64" % n)
        self.wait_ipv6_multicast(*[(self.r, "r-" + x) for x in HOSTS],
                                 *[(self.h[x], "h-" + x) for x in HOSTS])

    def receiver(self, x, group, port):
        p = self.lab.popen(self.h[x], PY, "-c", RECEIVER, group, str(port), "h-" + x)
        assert p.stdout.readline() == "READY\n"
        return Reader(p)

    def send(self, x, group, port, lengths):
        n = HOSTS.index(x) + 1
        self.lab.run(self.h[x], PY, "-c", SENDER, group, str(port), "h-" + x,
                     ",".join(map(str, lengths)), "10.9.%d.2" % n)

    def router_groups(self, dev):
        return self.lab.run(self.r, "ip", "maddr", "show", "dev", dev).stdout


def family_of(group):
    return "IPv6" if ":" in group else "IPv4"


# --- one bridge, four kinds of interface -----------------------------------
#
# r-a, r-b: static inbound and static outbound; r-c: outbound only;
# r-d: inbound only.

ROLES = """[{port}]
{key} = {group}
static-inbound-interfaces = r-a, r-b, r-d
static-outbound-interfaces = r-a, r-b, r-c
"""

LENGTHS4 = [1, 11, 100, 1472, 1473, 9000, 65507]   # 65507: the largest over IPv4
LENGTHS6 = [1, 11, 100, 1452, 1453, 9000, 65527]   # 65527: the largest over IPv6


@pytest.fixture(params=["239.9.0.1", "ff05::9:1"], ids=["IPv4", "IPv6"])
def roles(request, lab, tmp_path):
    group = request.param
    net = Net(lab)
    key = "ipv6-address" if ":" in group else "ipv4-address"
    d = lab.daemon(net.r, ROLES.format(port=7700, key=key, group=group), "-D", "1",
                   tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    rx = {x: net.receiver(x, group, 7700) for x in HOSTS}
    return net, d, group, rx


def check_copies(rx, expected, lengths, router_addrs, port):
    """Each receiver in `expected` got every length exactly once, with TTL or
    hop limit 1, from the router's own address on its link and the bridge's
    port; every other receiver got nothing."""
    for x in expected:
        rx[x].take(len(lengths))
    for x, r in rx.items():
        r.settle()
    for x, r in rx.items():
        got = sorted(r.lines)
        r.lines.clear()
        if x not in expected:
            assert got == [], x
            continue
        want = sorted("%d 1 %s %d %s\n" % (n, router_addrs[x], port, payload_digest(n))
                      for n in lengths)
        assert got == want, x


def test_copy_rules(roles):
    """Never back out of the arrival interface; an inbound-only interface
    never gets copies; an outbound-only one joins nothing and what arrives
    there is not forwarded; fan-out to three; a target whose link is down
    is skipped without a message; payloads from 1 byte to the
    largest datagram unchanged with TTL/hop limit 1. Exact counts also show
    that no datagram is forwarded twice (an IPv6 socket joined on r-b must
    not see what arrives on r-a)."""
    net, d, group, rx = roles
    v6 = ":" in group
    lengths = LENGTHS6 if v6 else LENGTHS4
    addr = {x: ("fd09:%d::1" if v6 else "10.9.%d.1") % n for n, x in enumerate(HOSTS, 1)}

    # Joined where inbound, nowhere else.
    for x in HOSTS:
        assert (group in net.router_groups("r-" + x)) == (x != "c"), x

    net.send("a", group, 7700, lengths)
    check_copies(rx, "bc", lengths, addr, 7700)
    net.send("b", group, 7700, lengths)
    check_copies(rx, "ac", lengths, addr, 7700)
    net.send("d", group, 7700, lengths)      # fan-out to all three outbound
    check_copies(rx, "abc", lengths, addr, 7700)
    net.send("c", group, 7700, [11, 100])    # outbound only: not forwarded
    check_copies(rx, "", [], addr, 7700)

    # A target whose link is down loses its copies quietly; the others still
    # get theirs.
    net.lab.run(net.r, "ip", "link", "set", "r-c", "down")
    net.send("a", group, 7700, [20, 21, 22])
    check_copies(rx, "b", [20, 21, 22], addr, 7700)

    fam = family_of(group)
    log = read_log(d)
    for x, mode in (("a", "static"), ("b", "static"), ("d", "static")):
        assert "Bridge(%s/7700): Activating inbound interface r-%s (%s)\n" % (fam, x, mode) in log
    for x in "abc":
        assert "Bridge(%s/7700): Activating outbound interface r-%s (static)\n" % (fam, x) in log
    assert "error" not in log


# --- probes on both sides, both families on one port ------------------------

DUAL = """[7500]
ipv4-address = 239.0.75.0
ipv6-address = ff05::7500
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""


def test_probes_through_dual_family_section(lab, tmp_path):
    """One section, an IPv4 and an IPv6 bridge on one port: each probe
    listener hears its own family's sender only; at level 4 every copy is
    logged."""
    net = Net(lab)
    d = lab.daemon(net.r, DUAL, "-D", "4", tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    listeners = {}
    for fam in ("-4", "-6"):
        p = lab.popen(net.h["b"], PROBE, fam, "-n", "-i", "h-b")
        assert p.stdout.readline().startswith("Listening to port 7500")
        listeners[fam] = Reader(p)
    for fam in ("-4", "-6"):  # joins follow the start line
        g = "239.0.75.0" if fam == "-4" else "ff05::7500"
        assert wait_until(lambda: (" %s\n" % g) in
                          lab.run(net.h["b"], "ip", "maddr", "show", "dev", "h-b").stdout, 5)
    senders = {}
    for fam in ("-4", "-6"):
        p = lab.popen(net.h["a"], PROBE, fam, "-s", "-i", "h-a")
        assert p.stdout.readline().startswith("Sending to port 7500")
        senders[fam] = Reader(p)
    for fam, source in (("-4", "10.9.2.1"), ("-6", "fd09:2::1")):
        got = listeners[fam].take(3)
        assert len(got) >= 3, got
        for line in got:
            m = re.fullmatch(r"Received 11 bytes from (\S+): (\d{10})\n", line)
            assert m and m.group(1) == source, line
        sent = {re.fullmatch(r"Sent 11 bytes: (\d{10})\n", l).group(1)
                for l in senders[fam].take(3)}
        assert re.fullmatch(r"Received 11 bytes from \S+: (\d{10})\n", got[0]).group(1) in sent
    log = read_log(d)
    assert re.search(r"Bridge\(IPv4/7500\): Forwarded 11 bytes from 10\.9\.1\.2 on r-a to r-b\n", log)
    assert re.search(r"Bridge\(IPv6/7500\): Forwarded 11 bytes from fd09:1::2 on r-a to r-b\n", log)
    assert "error" not in log


# --- two bridges on one port ----------------------------------------------------

TWO = """[7800]
{key} = {g1}
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b

[7800]
{key} = {g2}
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""


@pytest.mark.parametrize("g1, g2", [("239.9.1.1", "239.9.1.2"), ("ff05::9:11", "ff05::9:12")],
                         ids=["IPv4", "IPv6"])
def test_two_bridges_on_one_port_stay_apart(lab, tmp_path, g1, g2):
    """Each bridge forwards its own group only, every datagram once, from
    many source ports (a port-sharing group that balances by flow would hand
    some datagrams to the other bridge's socket)."""
    net = Net(lab)
    key = "ipv6-address" if ":" in g1 else "ipv4-address"
    d = lab.daemon(net.r, TWO.format(key=key, g1=g1, g2=g2), tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    rx1, rx2 = net.receiver("b", g1, 7800), net.receiver("b", g2, 7800)
    lengths1 = list(range(10, 50))
    lengths2 = list(range(60, 100))
    net.send("a", g1, 7800, lengths1)
    net.send("a", g2, 7800, lengths2)
    for r, lengths in ((rx1, lengths1), (rx2, lengths2)):
        r.take(len(lengths))
        got = sorted(int(l.split()[0]) for l in r.settle())
        assert got == lengths
    assert read_log(d).count("error") == 0


# --- the forced rule ------------------------------------------------------------

FORCED = """[7900]
{key} = {group}
inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""


@pytest.mark.parametrize("group", ["239.9.2.1", "ff05::9:21"], ids=["IPv4", "IPv6"])
def test_forced_inbound_joins_at_start_up(lab, tmp_path, group):
    """A dynamic inbound interface next to a static outbound one is forced:
    joined from start-up on, no listener needed anywhere."""
    net = Net(lab)
    key = "ipv6-address" if ":" in group else "ipv4-address"
    d = lab.daemon(net.r, FORCED.format(key=key, group=group), "-D", "1", tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    fam = family_of(group)
    log = read_log(d)
    assert "Bridge(%s/7900): Activating inbound interface r-a (forced)\n" % fam in log
    assert group in net.router_groups("r-a")
    rx = net.receiver("b", group, 7900)
    net.send("a", group, 7900, [5, 6, 7])
    rx.take(3)
    assert sorted(int(l.split()[0]) for l in rx.settle()) == [5, 6, 7]


# --- only the bridge's own group ------------------------------------------------

# Sends three datagrams to an address and port out of one interface, broadcast
# allowed: unicast to the router, broadcasts, another group.
STRAY = r"""
import socket, sys
dest, port, dev = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v6 = ":" in dest
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(dev))
    to = (dest, port, 0, socket.if_nametoindex(dev))
else:
    to = (dest, port)
for n in (10, 11, 12):
    s.sendto(bytes(n), to)
"""

# Joins a group on one interface and holds it, so that the host accepts the
# group's datagrams at all.
JOINER = r"""
import socket, struct, sys
group, dev = sys.argv[1], sys.argv[2]
idx = socket.if_nametoindex(dev)
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", idx))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + bytes(4) + struct.pack("@i", idx))
print("READY", flush=True)
sys.stdin.read()
"""

ONE = """[7700]
{key} = {group}
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""


def counters(log, fam, port, dev):
    m = re.search(r"Bridge\(%s/%d\): interface %s: received (\d+), sent (\d+), dropped (\d+) "
                  r"inactive, (\d+) not for the group, (\d+) unknown, (\d+) send errors\n"
                  % (fam, port, dev), log)
    assert m, log
    keys = ("received", "sent", "inactive", "not_group", "unknown", "send_errors")
    return dict(zip(keys, map(int, m.groups())))


@pytest.mark.parametrize("group, other, strays", [
    ("239.9.5.1", "239.9.5.2", ["10.9.1.1", "10.9.1.255", "255.255.255.255"]),
    ("ff05::9:51", "ff05::9:52", ["fd09:1::1", "ff02::1"]),
], ids=["IPv4", "IPv6"])
def test_only_the_group_is_forwarded(lab, tmp_path, group, other, strays):
    """The sockets are bound to the wildcard address: unicast to the
    router's own address, subnet and limited broadcast, and another group
    that the router has joined all reach them, and none is forwarded or
    logged. The group's own datagrams still are."""
    net = Net(lab)
    key = "ipv6-address" if ":" in group else "ipv4-address"
    d = lab.daemon(net.r, ONE.format(key=key, group=group), "-D", "4", tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    joiner = lab.popen(net.r, PY, "-c", JOINER, other, "r-a", stdin=subprocess.PIPE)
    assert joiner.stdout.readline() == "READY\n"
    rx = net.receiver("b", group, 7700)
    for dest in strays + [other]:
        lab.run(net.h["a"], PY, "-c", STRAY, dest, "7700", "h-a")
    net.send("a", group, 7700, [33, 44])
    rx.take(2)
    assert [int(l.split()[0]) for l in rx.settle()] == [33, 44]
    lab.stop(d)
    log = read_log(d)
    assert log.count("Forwarded") == 2, log
    assert " error on " not in log
    fam = family_of(group)
    assert counters(log, fam, 7700, "r-b")["sent"] == 2
    stray = sum(counters(log, fam, 7700, x)["not_group"] for x in ("r-a", "r-b"))
    assert stray >= 3, log  # at least the unicast: one socket of the port takes it


# --- many bridges -------------------------------------------------------------

# Counts UDP frames to the group on one link, by destination port, until a
# quiet second; prints the ports seen.
PORT_COUNTER = r"""
import socket, struct, sys
group, dev = socket.inet_aton(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind((dev, 0))
s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
print("READY", flush=True)
ports = []
try:
    while True:
        f = s.recv(70000)
        if len(f) > 34 and f[23] == 17 and f[30:34] == group:
            h = 14 + (f[14] & 15) * 4
            ports.append(struct.unpack("!H", f[h + 2:h + 4])[0])
            s.settimeout(2.0)
except socket.timeout:
    pass
print(" ".join(map(str, ports)), flush=True)
"""

# One datagram to the group on each port given.
SPRAY = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[2]))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
for n, port in enumerate(map(int, sys.argv[3].split(","))):
    s.sendto(b"%d" % port, (sys.argv[1], port))
    if n % 50 == 49:
        time.sleep(0.01)
"""

MANY = """[{port}]
ipv4-address = 239.9.7.1
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""


def test_a_thousand_bridges_under_the_usual_descriptor_limit(lab, tmp_path):
    """1,000 bridges need some 3,000 descriptors: with a service manager's
    usual soft limit of 1,024 the daemon raises its own, and every bridge
    forwards; when the hard limit is too low it says how many it needs."""
    ports = list(range(20000, 21000))
    conf = "".join(MANY.format(port=p) for p in ports)
    net = Net(lab)
    d = lab.daemon(net.r, conf, tmpdir=tmp_path, wait_for=None, nofile=(1024, 1024))
    assert d.wait(20) == 1
    assert re.search(r"^The configuration needs \d+ file descriptors, more than the hard "
                     r"limit of 1024\n", read_log(d), re.M), read_log(d)[-300:]

    # A service manager's hard limit is far higher; this one's may not be raised.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    assert hard >= 4096
    d = lab.daemon(net.r, conf, tmpdir=tmp_path, nofile=(1024, hard))
    assert d.poll() is None, read_log(d)[-500:]
    counter = lab.popen(net.h["b"], PY, "-c", PORT_COUNTER, "239.9.7.1", "h-b")
    assert counter.stdout.readline() == "READY\n"
    lab.run(net.h["a"], PY, "-c", SPRAY, "239.9.7.1", "10.9.1.2", ",".join(map(str, ports)))
    out, _ = counter.communicate(timeout=30)
    assert sorted(map(int, out.split())) == ports
    assert d.poll() is None
    assert "Too many open files" not in read_log(d)


# --- a burst through a fan-out bridge --------------------------------------------

FANOUT = """[7600]
{key} = {group}
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b, r-c, r-d
"""

# Datagram i of a burst: runs of one size (so that runs can be sent as one),
# sizes from none to the largest IPv4 datagram; the first four bytes are i.
# A run of empty datagrams must not be sent as one.
BURST_PLAN = r"""
import random, struct
PATTERN = bytes(random.Random(7).getrandbits(8) for _ in range(65536 + 256))
def burst_plan(count):
    rnd, sizes = random.Random(count), []
    while len(sizes) < count:
        size = rnd.choice([0, 1, 1400, 1401, 8000, 65507])
        sizes += [size] * rnd.randint(1, 2 if size == 65507 else 20)
    return sizes[:count]
# Sizes that fit the link, as a receive path coalesces them: runs up to
# what one coalesced buffer holds, then single datagrams of changing size.
def train_plan(count):
    rnd, sizes = random.Random(count), []
    while len(sizes) < count // 2:
        sizes += [rnd.choice([0, 1, 1400, 1401])] * rnd.randint(1, 60)
    cycle = [1400, 1401, 1, 1400, 0, 1401]
    while len(sizes) < count:
        sizes.append(cycle[len(sizes) % len(cycle)])
    return sizes[:count]
def burst_payload(i, size):
    if size < 4:
        return bytes([i & 255])[:size]
    return struct.pack("!I", i) + PATTERN[i % 256:i % 256 + size - 4]
"""
exec(BURST_PLAN)

# A sender's socket on its one interface, and where its datagrams go.
SENDER_SOCKET = r"""
import socket, sys, time
group, port, dev, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
idx = socket.if_nametoindex(dev)
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 5)
    to = (group, port, 0, idx)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
    to = (group, port)
"""

BURST_SENDER = BURST_PLAN + SENDER_SOCKET + r"""
s.setsockopt(socket.SOL_SOCKET, 32, 16 << 20)  # SO_SNDBUFFORCE
# About 10 MB/s: bursts, yet slow enough that a forwarding thread kept off
# the CPU for a while by a busy machine does not overflow its 4 MiB buffer;
# and at most 64 datagrams a burst, well within what a link that receives
# in batches (256 on veth) queues.
unpaced = burst = 0
for i, size in enumerate(burst_plan(count)):
    s.sendto(burst_payload(i, size), to)
    unpaced += size
    burst += 1
    if unpaced >= 100000 or burst == 64:
        time.sleep(0.01)
        unpaced = burst = 0
"""

# The same plan, where each run of one size goes out in sends of up to 32
# datagrams cut apart by the sender's own segmentation offload: they reach
# the router as the train that a coalescing card hands over, whatever the
# timing, while the single datagrams between are left to the link's GRO.
TRAIN_SENDER = BURST_PLAN + SENDER_SOCKET + r"""
sizes = train_plan(count)
i = burst = 0
while i < count:
    size, n = sizes[i], 1
    while size > 0 and n < 32 and i + n < count and sizes[i + n] == size:
        n += 1
    if n > 1:
        data = b"".join(burst_payload(i + k, size) for k in range(n))
        s.sendmsg([data], [(socket.SOL_UDP, 103, struct.pack("=H", size))], 0, to)  # UDP_SEGMENT
    else:
        s.sendto(burst_payload(i, size), to)
    i += n
    burst += n
    if burst >= 64:  # well within the 256 that veth's receive ring holds
        time.sleep(0.01)
        burst = 0
"""

# Prints length and digest of every datagram, then END after a quiet second.
BURST_RECEIVER = r"""
import hashlib, socket, struct, sys
group, port, dev = sys.argv[1], int(sys.argv[2]), sys.argv[3]
idx = socket.if_nametoindex(dev)
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, 29, 0)  # IPV6_MULTICAST_ALL
    join = (socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
            socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", idx))
    s.bind(("::", port))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL
    join = (socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
            socket.inet_aton(group) + bytes(4) + struct.pack("@i", idx))
    s.bind(("0.0.0.0", port))
s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
s.setsockopt(*join)
print("READY", flush=True)
s.settimeout(None)
first = s.recv(70000)
out = ["%d %s" % (len(first), hashlib.sha1(first).hexdigest()[:12])]
s.settimeout(1.0)
try:
    while True:
        data = s.recv(70000)
        out.append("%d %s" % (len(data), hashlib.sha1(data).hexdigest()[:12]))
except socket.timeout:
    pass
print("\n".join(out + ["END"]), flush=True)
"""


@pytest.mark.parametrize("offload", [True, False], ids=["offload", "single"])
@pytest.mark.parametrize("group", ["239.9.6.1", "ff05::9:61"], ids=["IPv4", "IPv6"])
def test_burst_arrives_whole_and_in_order(lab, tmp_path, group, offload):
    """A few thousand datagrams of mixed sizes, in runs and alone, through
    one inbound and three outbound interfaces: every outbound link gets all
    of them, unchanged and in the order sent, whether runs of equal size
    go out as one offloaded send or copy by copy; the counters agree."""
    count = 3000
    net = Net(lab)
    key = "ipv6-address" if ":" in group else "ipv4-address"
    env = None if offload else {"OSTREL_NO_OFFLOAD": "1"}
    d = lab.daemon(net.r, FANOUT.format(key=key, group=group), "-D", "1", tmpdir=tmp_path,
                   env=env)
    assert d.poll() is None, read_log(d)
    rx = {}
    for x in "bcd":
        p = lab.popen(net.h[x], PY, "-c", BURST_RECEIVER, group, "7600", "h-" + x)
        assert p.stdout.readline() == "READY\n"
        rx[x] = Reader(p)
    lab.run(net.h["a"], PY, "-c", BURST_SENDER, group, "7600", "h-a", str(count))
    want = ["%d %s\n" % (size, hashlib.sha1(burst_payload(i, size)).hexdigest()[:12])
            for i, size in enumerate(burst_plan(count))]
    for x in "bcd":
        got = rx[x].take(count + 1, timeout=60)
        assert got[-1] == "END\n", (x, len(got))
        got = got[:-1]
        assert len(got) == count, x
        assert got == want, x
    lab.stop(d)
    log = read_log(d)
    fam = family_of(group)
    assert counters(log, fam, 7600, "r-a")["received"] == count
    for x in "bcd":
        c = counters(log, fam, 7600, "r-" + x)
        assert (c["sent"], c["send_errors"]) == (count, 0), x
    assert " error on " not in log


# A bridge with one outbound interface and one with three, of which r-d
# computes checksums itself (no transmit checksum offload), so that its
# receiver checks every checksum of what the router cut apart.
TRAINS = """[7610]
{key} = {group}
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b

[7611]
{key} = {group}
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b, r-c, r-d
"""


def napi_threads():
    out = subprocess.run(["ps", "-eo", "pid=,comm="], capture_output=True, text=True).stdout
    return {int(l.split()[0]) for l in out.splitlines() if l.split()[1].startswith("napi/")}


def gro_on(lab, ns, dev):
    """The link coalesces on receive, as a network card does: veth needs
    threaded NAPI for that. Its poller gets a card's precedence over every
    process, or a busy machine starves it and its ring overflows."""
    before = napi_threads()
    lab.run(ns, "ethtool", "-K", dev, "gro", "on", "rx-udp-gro-forwarding", "on")
    lab.run(ns, "sh", "-c", "echo 1 > /sys/class/net/%s/threaded" % dev)
    assert wait_until(lambda: napi_threads() - before, 5)
    for pid in napi_threads() - before:
        sh("chrt", "-f", "-p", "50", str(pid))


def link_drops(lab, ns, dev):
    """What the sending end of a veth dropped: the peer's ring was full."""
    out = lab.run(ns, "ip", "-s", "-j", "link", "show", dev).stdout
    return json.loads(out)[0]["stats64"]["tx"]["dropped"]


def udp_checksum_errors(lab, ns):
    with_errors = lab.run(ns, "cat", "/proc/net/snmp", "/proc/net/snmp6").stdout
    rows = [l.split() for l in with_errors.splitlines()]
    udp = [r for r in rows if r[0] == "Udp:"]
    v4 = int(udp[1][udp[0].index("InCsumErrors")])
    v6 = [int(r[1]) for r in rows if r[0] == "Udp6InCsumErrors"]
    return v4 + sum(v6)


@pytest.mark.parametrize("mode", ["offload", "receive", "none"])
@pytest.mark.parametrize("group", ["239.9.6.2", "ff05::9:62"], ids=["IPv4", "IPv6"])
def test_coalesced_trains_arrive_whole_and_in_order(lab, tmp_path, group, mode):
    """The router's inbound link coalesces on receive, as a network card
    does (and the sender sends its runs as trains): datagrams of 0, 1, 1400
    and 1401 bytes, in runs and interleaved, to
    one and to three outbound interfaces arrive complete, byte-exact and in
    order (empty ones may come early, see below), with both offloads, with
    receive offload only and with none; the counters count datagrams, and
    show which offload carried them."""
    count = 3000
    net = Net(lab)
    gro_on(lab, net.r, "r-a")
    lab.run(net.r, "ethtool", "-K", "r-d", "tx", "off")
    key = "ipv6-address" if ":" in group else "ipv4-address"
    env = {"offload": None, "receive": {"OSTREL_NO_OFFLOAD": "send"},
           "none": {"OSTREL_NO_OFFLOAD": "1"}}[mode]
    sock = str(tmp_path / "ostrel.sock")
    d = lab.daemon(net.r, TRAINS.format(key=key, group=group), "-D", "1", "-S", sock,
                   tmpdir=tmp_path, env=env)
    assert d.poll() is None, read_log(d)
    listeners = [(7610, "b"), (7611, "b"), (7611, "c"), (7611, "d")]
    rx = {}
    for port, x in listeners:
        p = lab.popen(net.h[x], PY, "-c", BURST_RECEIVER, group, str(port), "h-" + x)
        assert p.stdout.readline() == "READY\n"
        rx[port, x] = Reader(p)
    senders = [lab.popen(net.h["a"], PY, "-c", TRAIN_SENDER, group, str(port), "h-a",
                         str(count)) for port in (7610, 7611)]
    for p in senders:
        assert p.wait(60) == 0, p.stderr.read()
    want = ["%d %s\n" % (size, hashlib.sha1(burst_payload(i, size)).hexdigest()[:12])
            for i, size in enumerate(train_plan(count))]
    assert link_drops(lab, net.h["a"], "h-a") == 0
    for where, r in rx.items():
        got = r.take(count + 1, timeout=60)
        assert got[-1] == "END\n", (where, len(got))
        # GRO never holds an empty datagram: it passes a train the link
        # holds back, in the kernel's receive path.
        empty = "0 %s\n" % hashlib.sha1(b"").hexdigest()[:12]
        assert got.count(empty) == want.count(empty), where
        assert [l for l in got[:-1] if l != empty] == [l for l in want if l != empty], where
    assert udp_checksum_errors(lab, net.h["d"]) == 0

    show = lab.run(net.r, CTL, "-S", sock, "-j", "show", "bridges").stdout
    bridges = {b["port"]: {i["name"]: i for i in b["interfaces"]}
               for b in json.loads(show)["bridges"]}
    for port, outs in ((7610, "b"), (7611, "bcd")):
        a = bridges[port]["r-a"]
        assert (a["received"], a["dropped"]) == (count, 0), port
        if mode == "none":
            assert a["received_coalesced"] == 0
        else:
            # How much coalesces depends on timing; that some does, not.
            assert 0 < a["received_coalesced"] <= count, port
        for x in outs:
            i = bridges[port]["r-" + x]
            assert (i["sent"], i["send_errors"]) == (count, 0), (port, x)
            if mode == "offload":
                assert 0 < i["sent_segmented"] <= count, (port, x)
            else:
                assert i["sent_segmented"] == 0, (port, x)
    lab.stop(d)
    assert " error on " not in read_log(d)


# --- a log reader that goes away or stops reading ---------------------------------

def test_closed_standard_error_costs_lines_not_the_daemon(lab, tmp_path):
    """In the foreground at level 4 every copy is logged; with standard error
    piped into a program that exits after the first line, each of those
    writes fails, and the daemon goes on forwarding."""
    net = Net(lab)
    conf = tmp_path / "c.conf"
    conf.write_text(FORCED.format(key="ipv4-address", group="239.9.3.1"))
    d = lab.popen(net.r, OSTREL, "-f", "-D", "4", "-c", str(conf), stdout=subprocess.DEVNULL)
    head = lab.popen(net.r, "head", "-n", "1", stdin=d.stderr)
    d.stderr.close()  # head holds the only reading end
    assert head.wait(10) == 0
    rx = net.receiver("b", "239.9.3.1", 7900)
    lengths = list(range(10, 40))
    net.send("a", "239.9.3.1", 7900, lengths)
    rx.take(len(lengths))
    assert sorted(int(l.split()[0]) for l in rx.settle()) == lengths
    assert d.poll() is None
    assert lab.stop(d) == 0


def test_log_nobody_reads_costs_lines_not_forwarding(lab, tmp_path):
    """At level 4 every copy is logged; with standard error a pipe that
    nobody reads, the pipe fills at once, and 10,000 datagrams a second for
    two seconds still all arrive while the control socket answers, the IGMP
    querier's view included. Once the pipe is read, the next line says how
    many were lost: those not in the pipe, and the few lines of the querier
    in those seconds."""
    net = Net(lab)
    conf = tmp_path / "c.conf"
    conf.write_text("""[7950]
ipv4-address = 239.9.5.1
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
outbound-interfaces = r-c
""")
    sock = str(tmp_path / "ostrel.sock")
    d = lab.popen(net.r, OSTREL, "-f", "-D", "4", "-c", str(conf), "-S", sock,
                  stdout=subprocess.DEVNULL)
    show = lambda: lab.run(net.r, CTL, "-S", sock, "show", check=False, timeout=10)
    assert wait_until(lambda: show().returncode == 0, 10)
    rx = lab.popen(net.h["b"], PY, "-c", BURST_RECEIVER, "239.9.5.1", "7950", "h-b")
    assert rx.stdout.readline() == "READY\n"
    tx = lab.popen(net.h["a"], PY, "-c", STREAM, "239.9.5.1", "7950", "h-a", "10000", "2")
    time.sleep(1)
    r = show()
    assert r.returncode == 0 and "Querier: 10.9.3.1 (this router)" in r.stdout, r
    sent = int(tx.stdout.read())
    assert sent >= 20000
    got = rx.stdout.read().splitlines()
    assert got[-1] == "END" and len(got) - 1 == sent

    fd = d.stderr.fileno()
    os.set_blocking(fd, False)
    log = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            break
        log += chunk
    forwarded = log.count(b": Forwarded ")
    assert 0 < forwarded < sent
    os.set_blocking(fd, True)
    assert lab.stop(d) == 0
    rest = d.stderr.read()
    m = re.search(r"^\d+\.\d{6}: Log output stalled: (\d+) lines lost$", rest, re.M)
    assert m, rest
    assert 0 <= int(m.group(1)) - (sent - forwarded) <= 20, (m.group(1), sent, forwarded)
    assert "Bridge(IPv4/7950): interface r-b: received 0, sent %d," % sent in rest


# --- a link that refuses every copy ------------------------------------------------

# Sends to the group at about `rate` datagrams a second for `seconds`.
STREAM = r"""
import socket, sys, time
group, port, dev, rate, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], \
    int(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
start, sent = time.time(), 0
while time.time() - start < seconds:
    for _ in range(50):
        s.sendto(bytes(200), (group, port))
    sent += 50
    time.sleep(max(0, start + sent / rate - time.time()))
print(sent)
"""


def test_send_errors_are_logged_a_line_a_second(lab, tmp_path):
    """A firewall in the router refuses every copy out of r-b (the send
    fails with EPERM) while thousands of datagrams a second arrive: the
    warning comes once and then at most once a second with the count of
    those left out, and r-c still gets every copy."""
    net = Net(lab)
    conf = """[7400]
ipv4-address = 239.9.4.1
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b, r-c
"""
    d = lab.daemon(net.r, conf, tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    rules = tmp_path / "refuse.nft"
    rules.write_text('table ip refuse {\n chain out {\n  type filter hook output priority 0;\n'
                     '  oifname "r-b" udp dport 7400 drop\n }\n}\n')
    lab.run(net.r, "nft", "-f", str(rules))
    rx = net.receiver("c", "239.9.4.1", 7400)
    t = time.time()
    sent = int(lab.run(net.h["a"], PY, "-c", STREAM, "239.9.4.1", "7400", "h-a", "5000",
                       "3").stdout)
    elapsed = time.time() - t
    assert sent >= 10000
    rx.take(sent, timeout=10)
    assert len(rx.settle()) == sent
    lab.stop(d)
    lines = [l for l in read_log(d).splitlines() if "sendto error on interface r-b" in l]
    assert 1 <= len(lines) <= elapsed + 2, lines
    assert lines[0] == "Bridge(IPv4/7400): sendto error on interface r-b: Operation not permitted"
    more = sum(int(m) for m in re.findall(r"\((\d+) more\)", "\n".join(lines)))
    assert len(lines) == 1 or more > 0, lines
