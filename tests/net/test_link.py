"""Interfaces that change under a running daemon: deleted and re-created with
a new index, down and up, given new addresses, their MTU dipping below the
IPv6 minimum. A steady stream of numbered datagrams crosses the router while
it happens; recorders in the hosts tell what arrived, when, and in what order.

Topology as in test_bridge: host namespace hX has h-X linked to r-X in the
router; IPv4 10.9.N.2 / 10.9.N.1, IPv6 fd09:N::2 / fd09:N::1, for X = a, b,
c, d and N = 1, 2, 3, 4.
"""
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from netlab import CTL, Capture, inject, read_log, wait_until  # noqa: E402
from test_bridge import HOSTS, PY, Net, Reader  # noqa: E402

G4, G6 = "239.9.11.1", "ff05::9:11"

# Numbered datagrams (4-byte sequence numbers from argv[5]) to the group out
# of one interface, `rate` a second, until killed. A send that fails while
# the link is away is skipped, its number with it.
STREAM = r"""
import socket, struct, sys, time
group, port, dev, rate, seq = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
idx = socket.if_nametoindex(dev)
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 5)
    to = (group, port, 0, idx)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, bytes(8) + struct.pack("@i", idx))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
    to = (group, port)
print("READY", flush=True)
due = time.monotonic()
while True:
    try:
        s.sendto(struct.pack("!I", seq), to)
    except OSError:
        pass
    seq += 1
    due += 1 / rate
    time.sleep(max(0.0, due - time.monotonic()))
"""

# Joins the group on one interface; one line per datagram: its number, the
# wall-clock time it arrived and its source address.
RECORDER = r"""
import socket, struct, sys, time
group, port, dev = sys.argv[1], int(sys.argv[2]), sys.argv[3]
idx = socket.if_nametoindex(dev)
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, 29, 0)  # IPV6_MULTICAST_ALL
    s.bind(("::", port))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", idx))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + bytes(4) + struct.pack("@i", idx))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
print("READY", flush=True)
while True:
    data, src = s.recvfrom(100)
    print(struct.unpack("!I", data[:4])[0], "%.6f" % time.time(), src[0], flush=True)
"""


class Arrivals(Reader):
    """A recorder's lines as (number, time, source)."""

    def records(self):
        out = []
        for line in self.lines:
            n, t, src = line.split()
            out.append((int(n), float(t), src))
        return out

    def first_after(self, t, timeout=5):
        """The time of the first datagram that arrived after t, or None."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.q.get(timeout=0.05)
            except queue.Empty:
                continue
            self.lines.append(line)
            if float(line.split()[1]) > t:
                return float(line.split()[1])
        return None


def in_order_once(records):
    """Every number at most once, in increasing order."""
    numbers = [n for n, _, _ in records]
    return numbers == sorted(set(numbers))


class LinkNet(Net):
    def __init__(self, lab, tmp_path):
        super().__init__(lab)
        self.tmp = tmp_path
        self.ctl_path = str(tmp_path / "ctl.sock")

    def daemon(self, conf, *opts):
        return super().daemon(conf, "-S", self.ctl_path, *opts)

    def recorder(self, x, group, port):
        p = self.lab.popen(self.h[x], PY, "-c", RECORDER, group, str(port), "h-" + x)
        assert p.stdout.readline() == "READY\n"
        return Arrivals(p)

    def stream(self, x, group, port, rate=300, first=0):
        p = self.lab.popen(self.h[x], PY, "-c", STREAM, group, str(port), "h-" + x,
                           str(rate), str(first))
        assert p.stdout.readline() == "READY\n"
        return p

    def status(self):
        out = self.lab.run(self.r, CTL, "-S", self.ctl_path, "-j", "show", "all",
                           timeout=10).stdout
        return json.loads(out)

    def link_state(self, name):
        return [i for i in self.status()["interfaces"] if i["name"] == name][0]

    def bridge_interface(self, port, family, name):
        for b in self.status()["bridges"]:
            if b["port"] == port and b["family"] == family:
                return [i for i in b["interfaces"] if i["name"] == name][0]
        raise KeyError(name)

    def running_since(self, dev, timeout=10):
        """When the kernel first showed dev running, polled: a second is the
        daemon's to take from there, however long the kernel's own link
        handling took on a busy machine (it waits for a lock that namespace
        churn elsewhere holds)."""
        end = time.time() + timeout
        while time.time() < end:
            t = time.time()
            if self.lab.run(self.r, "cat", "/sys/class/net/%s/operstate" % dev,
                            check=False).stdout.strip() == "up":
                return t
            time.sleep(0.01)
        raise AssertionError("%s not running after %ss" % (dev, timeout))

    def delete(self, x):
        self.lab.run(self.r, "ip", "link", "del", "r-" + x)

    def recreate(self, x, router4=None, router6=None, before_up=None):
        """r-x and h-x again, a new index, h-x up with its addresses and r-x
        given its addresses before it comes up; returns the time the kernel
        shows r-x running. before_up runs while h-x is up and r-x still down."""
        n = HOSTS.index(x) + 1
        r, h = "r-" + x, "h-" + x
        lab = self.lab
        subprocess.run(["ip", "link", "add", r, "netns", self.r, "type", "veth", "peer",
                        "name", h, "netns", self.h[x]], check=True)
        for ns, dev in ((self.r, r), (self.h[x], h)):
            lab.run(ns, "sysctl", "-qw", "net.ipv6.conf.%s.accept_dad=0" % dev)
        lab.run(self.h[x], "ip", "addr", "add", "10.9.%d.2/24" % n, "dev", h)
        lab.run(self.h[x], "ip", "-6", "addr", "add", "fd09:%d::2/64" % n, "dev", h, "nodad")
        lab.run(self.h[x], "ip", "link", "set", h, "up")
        lab.run(self.r, "ip", "addr", "add", router4 or "10.9.%d.1/24" % n, "dev", r)
        lab.run(self.r, "ip", "-6", "addr", "add", router6 or "fd09:%d::1/64" % n, "dev", r,
                "nodad")
        if before_up:
            before_up()
        lab.run(self.r, "ip", "link", "set", r, "up")
        t_up = self.running_since(r)
        self.wait_ipv6_multicast((self.r, r), (self.h[x], h))
        return t_up


def conf(port, group, inbound="r-a", outbound="r-b", dynamic_outbound=None):
    key = "ipv6-address" if ":" in group else "ipv4-address"
    text = "[%d]\n%s = %s\nstatic-inbound-interfaces = %s\n" % (port, key, group, inbound)
    if outbound:
        text += "static-outbound-interfaces = %s\n" % outbound
    if dynamic_outbound:
        text += "outbound-interfaces = %s\n" % dynamic_outbound
    return text


FAMILIES = pytest.mark.parametrize("group", [G4, G6], ids=["IPv4", "IPv6"])


# --- re-created with a new index ------------------------------------------------


@FAMILIES
@pytest.mark.parametrize("readdress", [False, True], ids=["same-address", "new-address"])
def test_static_outbound_recreated(lab, tmp_path, group, readdress):
    """The outbound r-b is deleted and re-created: the status view shows it
    absent in between, copies to it resume within a second of its link
    being up, nothing arrives twice or out of order, no send error is
    logged, and the other outbound interface r-c misses nothing."""
    net = LinkNet(lab, tmp_path)
    d = net.daemon(conf(7110, group, outbound="r-b, r-c"))
    steady, before = net.recorder("c", group, 7110), net.recorder("b", group, 7110)
    sender = net.stream("a", group, 7110)
    assert len(before.take(30)) == 30
    net.delete("b")
    assert wait_until(lambda: net.link_state("r-b")["state"] == "absent", 2)
    assert net.link_state("r-b")["index"] is None
    time.sleep(0.5)
    t_up = net.recreate("b", router4="10.9.2.7/24" if readdress else None,
                        router6="fd09:2::7/64" if readdress else None)
    after = net.recorder("b", group, 7110)
    first = after.first_after(t_up)
    assert first is not None and first - t_up < 1.0, read_log(d)
    time.sleep(0.5)
    lab.stop(sender)
    for r in (steady, before, after):
        r.settle()
    got = steady.records()
    numbers = [n for n, _, _ in got]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), "r-c lost some"
    assert in_order_once(after.records()) and in_order_once(before.records())
    if readdress:
        assert after.records()[-1][2] == ("10.9.2.7" if group == G4 else "fd09:2::7")
    assert wait_until(lambda: "Interface r-b is back: index" in read_log(d), 3), read_log(d)
    assert "sendto error" not in read_log(d)
    st = net.link_state("r-b")
    assert st["state"] == "up" and st["changes"] >= 1


@FAMILIES
def test_static_inbound_recreated(lab, tmp_path, group):
    """The inbound r-a is deleted and re-created: datagrams sent on the new
    link are forwarded within a second of it being up."""
    net = LinkNet(lab, tmp_path)
    d = net.daemon(conf(7111, group))
    rx = net.recorder("b", group, 7111)
    old = net.stream("a", group, 7111)
    assert len(rx.take(20)) == 20
    net.delete("a")
    lab.stop(old)
    assert wait_until(lambda: net.link_state("r-a")["state"] == "absent", 2)
    t_up = net.recreate("a")
    new = net.stream("a", group, 7111, first=100000)
    first = rx.first_after(t_up)
    assert first is not None and first - t_up < 1.0, read_log(d)
    lab.stop(new)
    rx.settle()
    assert in_order_once(rx.records())
    assert net.bridge_interface(7111, "IPv6" if group == G6 else "IPv4",
                                "r-a")["inbound_active"]


# The frames of a router on the host's side of a dynamic link.
def igmp_frames(frames, src):
    """(time, type) of the IGMP messages from src."""
    out = []
    for t, f in frames:
        if len(f) > 38 and f[12:14] == b"\x08\x00" and f[23] == 2 and \
                f[26:30] == bytes(map(int, src.split("."))):
            out.append((t, f[14 + (f[14] & 15) * 4]))
    return out


def is_udp4(f):
    return len(f) > 23 and f[12:14] == b"\x08\x00" and f[23] == 17


def test_dynamic_outbound_recreated(lab, tmp_path):
    """A dynamic outbound interface re-created: the querier starts on the new
    link (query and router advertisements, captured there), and a listener
    that joins afterwards gets the stream within a second of its report."""
    net = LinkNet(lab, tmp_path)
    d = net.daemon(conf(7112, G4, outbound=None, dynamic_outbound="r-b"), "-D", "3")
    sender = net.stream("a", G4, 7112)
    net.delete("b")
    assert wait_until(lambda: net.link_state("r-b")["state"] == "absent", 2)
    igmp = [q for q in net.status()["igmp"] if q["interface"] == "r-b"][0]
    assert igmp["paused"]
    caps = {}

    def capture():
        caps["b"] = Capture(lab, net.h["b"], "h-b", str(tmp_path / "b.pcap"), "igmp or udp")

    t_up = net.recreate("b", before_up=capture)
    cap = caps["b"]
    assert wait_until(lambda: {0x11, 0x30} <= {m for _, m in igmp_frames(cap.frames(),
                                                                         "10.9.2.1")}, 5), \
        read_log(d)
    first_query = min(t for t, m in igmp_frames(cap.frames(), "10.9.2.1") if m == 0x11)
    assert first_query - t_up < 1.0
    assert not any(is_udp4(f) for _, f in cap.frames()), "forwarded before any listener"
    listener = net.recorder("b", G4, 7112)
    assert wait_until(lambda: any(is_udp4(f) for _, f in cap.frames()), 3), read_log(d)
    frames = cap.frames()
    report = min(t for t, f in frames if len(f) > 38 and f[23] == 2 and
                 f[26:30] == bytes([10, 9, 2, 2]) and f[38] in (0x16, 0x22))
    data = min(t for t, f in frames if is_udp4(f))
    assert 0 <= data - report < 1.0
    lab.stop(sender)
    listener.settle()
    assert in_order_once(listener.records())


# --- down and up ---------------------------------------------------------------


@FAMILIES
@pytest.mark.parametrize("x", ["a", "b"], ids=["inbound", "outbound"])
def test_link_down_and_up(lab, tmp_path, group, x):
    """r-x goes down for a second and a half: nothing is sent out of it
    while down (its copies count as send errors), one line tells that it
    went and one that it came back, and forwarding resumes within a second
    of it being up; the outbound r-c misses nothing while r-b is away."""
    net = LinkNet(lab, tmp_path)
    family = "IPv6" if group == G6 else "IPv4"
    d = net.daemon(conf(7113, group, outbound="r-b, r-c"))
    rb, rc = net.recorder("b", group, 7113), net.recorder("c", group, 7113)
    sender = net.stream("a", group, 7113)
    assert len(rb.take(30)) == 30
    lab.run(net.r, "ip", "link", "set", "r-" + x, "down")
    assert wait_until(lambda: net.link_state("r-" + x)["state"] == "down", 2)
    sent = net.bridge_interface(7113, family, "r-b")["sent"]
    time.sleep(1.5)
    if x == "b":
        while_down = net.bridge_interface(7113, family, "r-b")
        assert while_down["sent"] == sent and while_down["send_errors"] > 0
        assert not while_down["outbound_active"]
    lab.run(net.r, "ip", "link", "set", "r-" + x, "up")
    t_up = net.running_since("r-" + x)
    first = rb.first_after(t_up)
    assert first is not None and first - t_up < 1.0, read_log(d)
    time.sleep(1.5)  # the line for the way back is due a second after it
    lab.stop(sender)
    rb.settle()
    rc.settle()
    assert in_order_once(rb.records())
    if x == "b":
        numbers = [n for n, _, _ in rc.records()]
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    lines = [l for l in read_log(d).splitlines() if l.startswith("Interface r-" + x)]
    assert [l.split(":")[0] for l in lines] == ["Interface r-%s is down" % x,
                                                "Interface r-%s is up" % x], lines
    assert "sendto error" not in read_log(d)


# --- new addresses ---------------------------------------------------------------


def solicitation(family, host_mac, host):
    """A Multicast Router Solicitation from the host."""
    from scapy.all import IP, IPv6, Ether, ICMPv6MRD_Solicitation, IPOption_Router_Alert, \
        IPv6ExtHdrHopByHop, PadN, Raw, RouterAlert
    if family == "IPv4":
        import test_igmp
        msg = test_igmp.with_checksum(bytes([0x31, 0, 0, 0]))
        return bytes(Ether(src=host_mac, dst="01:00:5e:00:00:02") /
                     IP(src=host, dst="224.0.0.2", ttl=1, proto=2,
                        options=[IPOption_Router_Alert()]) / Raw(msg))
    return bytes(Ether(src=host_mac, dst="33:33:00:00:00:02") /
                 IPv6(src=host, dst="ff02::2", hlim=1) /
                 IPv6ExtHdrHopByHop(nh=58, options=[RouterAlert(value=0), PadN(optdata=b"")]) /
                 ICMPv6MRD_Solicitation())


def addresses(lab, ns, dev, family):
    out = lab.run(ns, "ip", "-o", "-4" if family == "IPv4" else "-6", "addr", "show", "dev",
                  dev).stdout
    return re.findall(r"inet6? ([0-9a-f.:]+)/", out)


def host_mac(lab, ns, dev):
    return re.search(r"link/ether ([0-9a-f:]+)", lab.run(ns, "ip", "link", "show", dev).stdout
                     ).group(1)


@FAMILIES
def test_outbound_address_changed(lab, tmp_path, group):
    """The outbound r-b and r-c get new addresses. Copies go on out of the
    static r-c, now from its new address; the querier on the dynamic r-b
    answers a solicitation from its new address; the kernel's reports for
    r-b's own membership (it is also an inbound interface) never count as a
    listener, so r-b's outbound direction stays off."""
    net = LinkNet(lab, tmp_path)
    family = "IPv6" if group == G6 else "IPv4"
    key = "ipv6-address" if group == G6 else "ipv4-address"
    text = ("[7114]\n%s = %s\nstatic-inbound-interfaces = r-a\ninbound-interfaces = r-b\n"
            "static-outbound-interfaces = r-c\noutbound-interfaces = r-b\n") % (key, group)
    d = net.daemon(text, "-D", "3")
    rc = net.recorder("c", group, 7114)
    sender = net.stream("a", group, 7114)
    assert len(rc.take(20)) == 20
    if family == "IPv4":
        old_b, new_b, old_c, new_c = "10.9.2.1/24", "10.9.2.7/24", "10.9.3.1/24", "10.9.3.7/24"
    else:
        old_b = [a for a in addresses(lab, net.r, "r-b", family) if a.startswith("fe80")][0] + \
            "/64"
        new_b, old_c, new_c = "fe80::7/64", "fd09:3::1/64", "fd09:3::7/64"
    for dev, old, new in (("r-c", old_c, new_c), ("r-b", old_b, new_b)):
        lab.run(net.r, "ip", "addr", "del", old, "dev", dev)
        lab.run(net.r, "ip", "addr", "add", new, "dev", dev, *(["nodad"] if ":" in new else []))
    t_changed = time.time()
    cap = Capture(lab, net.h["b"], "h-b", str(tmp_path / "b.pcap"),
                  "igmp" if family == "IPv4" else "ip6")
    time.sleep(1.0)
    host = "10.9.2.2" if family == "IPv4" else \
        [a for a in addresses(lab, net.h["b"], "h-b", family) if a.startswith("fe80")][0]
    inject(lab, net.h["b"], "h-b", solicitation(family, host_mac(lab, net.h["b"], "h-b"), host))
    own = new_b.split("/")[0]
    if family == "IPv4":
        advert = lambda f: len(f) > 38 and f[26:30] == bytes(map(int, own.split("."))) and \
            f[38] == 0x30
    else:
        import ipaddress
        advert = lambda f: len(f) > 62 and f[22:38] == ipaddress.IPv6Address(own).packed and \
            f[62] == 151
    assert wait_until(lambda: any(advert(f) for _, f in cap.frames()), 3), read_log(d)
    time.sleep(1.0)
    lab.stop(sender)
    rc.settle()
    late = [r for r in rc.records() if r[1] > t_changed + 1.0]
    assert late and all(src == new_c.split("/")[0] for _, _, src in late)
    assert in_order_once(rc.records())
    log = read_log(d)
    assert "Activating outbound interface r-b" not in log, log
    assert not net.bridge_interface(7114, family, "r-b")["outbound_active"]


def test_mtu_below_ipv6_minimum_and_back(lab, tmp_path):
    """The inbound r-a's MTU dips below 1280, which drops its IPv6
    configuration and memberships; once it is back, IPv6 forwarding from
    r-a resumes within a second."""
    net = LinkNet(lab, tmp_path)
    d = net.daemon(conf(7115, G6))
    rx = net.recorder("b", G6, 7115)
    sender = net.stream("a", G6, 7115)
    assert len(rx.take(20)) == 20
    lab.run(net.r, "ip", "link", "set", "r-a", "mtu", "1200")
    time.sleep(1.0)
    lab.run(net.r, "ip", "link", "set", "r-a", "mtu", "1500")
    t_up = time.time()
    first = rx.first_after(t_up)
    assert first is not None and first - t_up < 1.0, read_log(d)
    lab.stop(sender)
    rx.settle()
    assert in_order_once(rx.records())


# --- a storm ----------------------------------------------------------------------


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_two_hundred_recreations(lab, tmp_path):
    """r-b is re-created 200 times in a row: descriptors and resident memory
    are the same before and after, the status view answers throughout, the
    bridge between r-c and r-d loses nothing, and r-b forwards at the end."""
    net = LinkNet(lab, tmp_path)
    text = conf(7116, G4) + conf(7117, G4, inbound="r-c", outbound="r-d")
    d = net.daemon(text)
    rd = net.recorder("d", G4, 7117)
    other = net.stream("c", G4, 7117, rate=200)
    loop = ("for i in $(seq %d); do ip -n %s link del r-b; "
            "ip link add r-b netns %s type veth peer name h-b netns %s; "
            "ip -n %s addr add 10.9.2.1/24 dev r-b; ip -n %s link set r-b up; "
            "ip -n %s link set h-b up; done")

    def recreate(times):
        subprocess.run(["sh", "-c", loop % (times, net.r, net.r, net.h["b"], net.r, net.r,
                                            net.h["b"])], check=True)

    recreate(10)  # allocations that a first re-creation makes once
    time.sleep(1.5)
    fds, rss = descriptors(d.pid), resident_kib(d.pid)
    answered, failures, done = [0], [], threading.Event()

    def ask():
        while not done.is_set():
            r = lab.run(net.r, CTL, "-S", net.ctl_path, "show", "interfaces", check=False,
                        timeout=10)
            if r.returncode == 0 and "r-b" in r.stdout:
                answered[0] += 1
            else:
                failures.append(r.stdout + r.stderr)
            time.sleep(0.1)

    asker = threading.Thread(target=ask)
    asker.start()
    t0 = time.time()
    recreate(200)
    done.set()
    asker.join()
    assert not failures and answered[0] >= (time.time() - t0) * 2, failures
    lab.run(net.h["b"], "ip", "addr", "add", "10.9.2.2/24", "dev", "h-b")
    time.sleep(1.5)
    assert descriptors(d.pid) == fds
    # The sanitizers' runtimes hold freed memory back for a while, on purpose.
    if not os.environ.get("OSTREL_SANITIZER"):
        assert resident_kib(d.pid) <= rss + 256, (rss, resident_kib(d.pid))
    lab.stop(other)
    rd.settle()
    numbers = [n for n, _, _ in rd.records()]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), "r-d lost some"
    rb = net.recorder("b", G4, 7116)
    sender = net.stream("a", G4, 7116)
    assert len(rb.take(10, timeout=3)) == 10, read_log(d)
    lab.stop(sender)
    assert d.poll() is None
