"""Configuration reload end to end: the daemon reads its file again, on SIGHUP
or `ostrelctl reload`, while numbered streams cross several bridges. The
bridges that stay the same must not notice: their streams arrive complete,
in order and once, their learned listeners stay, and the queriers of their
interfaces go on without starting over. What changes takes effect, and a
file that cannot be used changes nothing.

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
from netlab import CTL, OSTREL, Capture, read_log, wait_until  # noqa: E402
from test_bridge import PY, Net, Reader  # noqa: E402

S, D = "static", "dynamic"
RATE = 200  # datagrams a second per stream

# Numbered datagrams (4-byte numbers from 0) to each group/port stream given,
# out of one interface, `rate` rounds a second, until SIGTERM; then how many
# went to each, as JSON. A failed send ends it: every number sent must be
# accounted for at the receiving end.
STREAMS = r"""
import json, signal, socket, struct, sys, time
dev, rate = sys.argv[1], float(sys.argv[2])
idx = socket.if_nametoindex(dev)
streams = []
for spec in sys.argv[3:]:
    group, port = spec.rsplit("/", 1)
    if ":" in group:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 5)
        to = (group, int(port), 0, idx)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, bytes(8) + struct.pack("@i", idx))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
        to = (group, int(port))
    streams.append([spec, s, to, 0])
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
print("READY", flush=True)
due = time.monotonic()
while not stop:
    for st in streams:
        st[1].sendto(struct.pack("!I", st[3]), st[2])
        st[3] += 1
    due += 1 / rate
    time.sleep(max(0.0, due - time.monotonic()))
print(json.dumps({st[0]: st[3] for st in streams}), flush=True)
"""

# Joins each group/port stream given on one interface, so that the kernel
# reports it, with room for a few seconds of stream (a loaded machine may not
# schedule this reader for a while); one line per datagram: stream, number.
RECEIVER = r"""
import select, socket, struct, sys
dev = sys.argv[1]
idx = socket.if_nametoindex(dev)
RCVBUFFORCE = 33
socks = {}
for spec in sys.argv[2:]:
    group, port = spec.rsplit("/", 1)
    if ":" in group:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        # Not the IPv4 stream of the same port as well.
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.IPPROTO_IPV6, 29, 0)  # IPV6_MULTICAST_ALL
        join = (socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", idx))
        s.bind(("::", int(port)))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL
        join = (socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                socket.inet_aton(group) + bytes(4) + struct.pack("@i", idx))
        s.bind(("0.0.0.0", int(port)))
    s.setsockopt(socket.SOL_SOCKET, RCVBUFFORCE, 16 << 20)
    s.setsockopt(*join)
    socks[s.fileno()] = (s, spec)
poll = select.poll()
for fd in socks:
    poll.register(fd, select.POLLIN)
print("READY", flush=True)
while True:
    for fd, _ in poll.poll():
        s, spec = socks[fd]
        print(spec, struct.unpack("!I", s.recv(100)[:4])[0], flush=True)
"""

# Watches one link without joining anything, so that no listener appears: one
# line per forwarded datagram to the ports given that arrives on the link:
# stream, number, and the time the kernel took it in, which tells what
# configuration sent it however late this reader gets to it.
WATCHER = r"""
import socket, struct, sys
dev, ports = sys.argv[1], set(map(int, sys.argv[2].split(",")))
SO_TIMESTAMPNS = 35
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))  # ETH_P_ALL
s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
s.bind((dev, 0))
print("READY", flush=True)
while True:
    f, anc, _, addr = s.recvmsg(2048, 256)
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    if f[12:14] == b"\x08\x00" and f[23] == 17:
        group, udp = socket.inet_ntoa(f[30:34]), 14 + (f[14] & 15) * 4
    elif f[12:14] == b"\x86\xdd" and f[20] == 17:
        group, udp = socket.inet_ntop(socket.AF_INET6, f[38:54]), 54
    else:
        continue
    port = struct.unpack("!H", f[udp + 2:udp + 4])[0]
    if port not in ports or len(f) < udp + 12:
        continue
    stamp = [d for level, typ, d in anc if typ == SO_TIMESTAMPNS][0]
    sec, nsec = struct.unpack("@qq", stamp[:16])
    print("%s/%d" % (group, port), struct.unpack("!I", f[udp + 8:udp + 12])[0],
          "%d.%09d" % (sec, nsec), flush=True)
"""


def spec(group, port):
    return "%s/%d" % (group, port)


def family(group):
    return "IPv6" if ":" in group else "IPv4"


class Streams(Reader):
    """A receiver's or watcher's lines, gathered per stream as (number, time)
    pairs, the time None for a receiver."""

    def __init__(self, p):
        super().__init__(p)
        self.got = {}

    def _take(self, line):
        s, n, *t = line.split()
        self.got.setdefault(s, []).append((int(n), float(t[0]) if t else None))

    def poll(self):
        while True:
            try:
                self._take(self.q.get_nowait())
            except queue.Empty:
                return self.got

    def settle(self, quiet=0.5):
        for line in super().settle(quiet):
            self._take(line)
        self.lines.clear()
        return self.got

    def numbers(self, s):
        return [n for n, _ in self.got.get(s, [])]


def assert_complete(numbers, end, start=0, what=""):
    """numbers are start .. end - 1, each once, in order."""
    want = list(range(start, end))
    assert numbers == want, "%s: %d of %d numbers from %d: %d missing, %d repeated, %s" % (
        what, len(numbers), len(want), start, len(set(want) - set(numbers)),
        len(numbers) - len(set(numbers)),
        "in order" if numbers == sorted(numbers) else "out of order")


def once_in_order(numbers):
    return numbers == sorted(set(numbers))


class Conf:
    """A configuration file and the bridges it makes, keyed as the daemon
    tells bridges apart, (family, port, group), each with its interfaces'
    inbound and outbound modes. A section is (port, groups, inbound,
    outbound), the last two mapping interface names to S or D."""

    def __init__(self, *sections):
        keys = {"inbound": ("static-inbound-interfaces", "inbound-interfaces"),
                "outbound": ("static-outbound-interfaces", "outbound-interfaces")}
        self.text, self.bridges = "", {}
        for port, groups, inbound, outbound in sections:
            lines = ["[%d]" % port]
            lines += ["%s = %s" % ("ipv6-address" if ":" in g else "ipv4-address", g)
                      for g in groups]
            for direction, modes in (("inbound", inbound), ("outbound", outbound)):
                for key, mode in zip(keys[direction], (S, D)):
                    names = sorted(n for n, m in modes.items() if m == mode)
                    if names:
                        lines.append("%s = %s" % (key, ", ".join(names)))
            self.text += "\n".join(lines) + "\n\n"
            for g in groups:
                self.bridges[(family(g), port, g)] = (dict(inbound), dict(outbound))


def reload_lines(old, new):
    """What a reload from old to new logs and `ostrelctl reload` prints: a line
    per bridge that is not unchanged (sorted here: no order is promised), and
    the summary that ends them."""
    name = lambda k: "%s/%d %s" % k
    added = [k for k in new.bridges if k not in old.bridges]
    removed = [k for k in old.bridges if k not in new.bridges]
    changed = [k for k in new.bridges if k in old.bridges and new.bridges[k] != old.bridges[k]]
    lines = ["Reload: added bridge " + name(k) for k in added] + \
        ["Reload: removed bridge " + name(k) for k in removed] + \
        ["Reload: changed bridge " + name(k) for k in changed]
    summary = "Configuration reloaded: %d added, %d removed, %d changed, %d unchanged" % (
        len(added), len(removed), len(changed), len(new.bridges) - len(added) - len(changed))
    return sorted(lines), summary


def last_listing(log):
    """The last "Bridges:" listing of the foreground daemon, in the form of
    Conf.bridges."""
    at = log.rfind("Bridges:\n")
    if at < 0:
        return None
    out, modes = {}, None
    for line in log[at + len("Bridges:\n"):].splitlines():
        m = re.fullmatch(r"  (IPv[46]), port (\d+), address (\S+)", line)
        if m:
            bridge = out[(m.group(1), int(m.group(2)), m.group(3))] = ({}, {})
        elif line in ("    Inbound interfaces:", "    Outbound interfaces:"):
            modes = bridge[line.startswith("    Out")]
        elif re.fullmatch(r"      [^,]+, \w+, address \S+", line) and modes is not None:
            name, mode, _ = line.split(", ")
            modes[name.strip()] = mode
        elif line:
            break
    return out


OUTCOME = re.compile(r"^(Configuration reloaded: |Reload failed, configuration kept: )", re.M)
RELOAD_LINE = ("Reload: ", "Configuration reloaded: ", "Reload failed, configuration kept: ")


class ReloadNet(Net):
    def __init__(self, lab, tmp_path):
        super().__init__(lab)
        self.tmp = tmp_path
        self.ctl_path = str(tmp_path / "ctl.sock")
        self.conf = self.path = None

    def start(self, conf, *opts):
        self.conf = conf
        d = self.daemon(conf.text, "-S", self.ctl_path, *opts)
        self.path = d.logfile.name[:-len(".log")]
        return d

    def streams(self, x, *specs):
        p = self.lab.popen(self.h[x], PY, "-c", STREAMS, "h-" + x, str(RATE), *specs)
        assert p.stdout.readline() == "READY\n", p.stderr.read()
        return p

    def listen(self, x, *specs):
        p = self.lab.popen(self.h[x], PY, "-c", RECEIVER, "h-" + x, *specs)
        assert p.stdout.readline() == "READY\n", p.stderr.read()
        return Streams(p)

    def watch(self, x, *ports):
        p = self.lab.popen(self.h[x], PY, "-c", WATCHER, "h-" + x, ",".join(map(str, ports)))
        assert p.stdout.readline() == "READY\n", p.stderr.read()
        return Streams(p)

    def stop_streams(self, p):
        """How many datagrams each stream of a sender sent."""
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
        assert p.returncode == 0, err
        return json.loads(out.splitlines()[-1])

    def ctl(self, *args):
        return self.lab.run(self.r, CTL, "-S", self.ctl_path, *args, check=False, timeout=10)

    def status(self):
        r = self.ctl("-j", "show", "all")
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def write(self, text):
        """Replaces the file in one step: a reload must never see half of it."""
        with open(self.path + ".new", "w") as f:
            f.write(text)
        os.replace(self.path + ".new", self.path)

    def reload(self, how):
        """Has the daemon read its file again, by `ostrelctl reload` ("ctl") or
        SIGHUP ("hup"), and waits for the line that tells the outcome; returns
        ostrelctl's result (None for SIGHUP) and the lines this reload logged."""
        before = self.log()
        done = len(OUTCOME.findall(before))
        r = None
        if how == "ctl":
            r = self.ctl("reload")
            assert r.returncode == 0 or r.stderr.startswith(
                "ostrelctl: Reload failed, configuration kept: "), r
        else:
            os.kill(self.d.pid, signal.SIGHUP)  # `ip netns exec` ran it under this pid
        assert wait_until(lambda: len(OUTCOME.findall(self.log())) > done or
                          self.d.poll() is not None, 10), (r, self.log()[len(before):])
        assert self.d.poll() is None, (r, self.log()[len(before):])
        new = self.log()[len(before):]
        return r, [l for l in new.splitlines() if l.startswith(RELOAD_LINE)]

    def apply(self, new, how):
        """Reloads into new, which must succeed: the lines logged and printed
        are those of the difference from the configuration before, and the
        foreground listing that follows shows the new bridges."""
        lines, summary = reload_lines(self.conf, new)
        self.write(new.text)
        r, logged = self.reload(how)
        assert (sorted(logged[:-1]), logged[-1:]) == (lines, [summary]), logged
        if r is not None:
            assert (r.returncode, r.stderr) == (0, ""), r
            assert r.stdout == "".join(l + "\n" for l in logged)
        assert wait_until(lambda: last_listing(self.log()) == new.bridges, 3), \
            (new.bridges, last_listing(self.log()))
        self.conf = new


# --- twenty reloads, every kind of change ---------------------------------------
#
# [7201] steady, r-a to r-b; [7204] steady, r-d to r-c; [7203] Y, r-a to r-b and
# r-c, sometimes r-d; [7202] X, r-a to r-c, sometimes. X carries the steady
# bridge's group, so that X's leaving must not take the steady bridge's
# membership on r-a with it. Every section has both families. A state of the
# plan names what is there besides the steady bridges and the fixed part of Y:
# X4, X6: X with that family's group; D: r-d a static outbound interface of Y;
# S: r-c static rather than dynamic outbound in Y (no host on r-c ever joins
# Y's group, so dynamic means nothing goes out there).

G1 = ("239.9.20.1", "ff05::9:20")
GY = ("239.9.20.3", "ff05::9:23")
GS = ("239.9.20.4", "ff05::9:24")

PLAN = ["", "X4 X6", "X4 X6 D", "X4 X6 D S", "X4 D S", "X4", "X4 X6", "X4 X6 D S", "D", "",
        "S", "X4 X6 S", "X4 X6", "X6", "X6 D", "D S", "X4 X6 D S", "X4 X6 S", "X4",
        "X4 X6 D", ""]

GRACE = 0.3  # after a reload's answer, before the new configuration is held to
QUIET = 0.3  # then, how long a stream that must be off is watched at least


def plan_conf(state):
    t = state.split()
    x = tuple(g for g, f in zip(G1, ("X4", "X6")) if f in t)
    y_out = {"r-b": S, "r-c": S if "S" in t else D}
    if "D" in t:
        y_out["r-d"] = S
    sections = [(7201, G1, {"r-a": S}, {"r-b": S}), (7204, GS, {"r-d": S}, {"r-c": S})]
    if x:
        sections.append((7202, x, {"r-a": S}, {"r-c": S}))
    return Conf(*sections, (7203, GY, {"r-a": S}, y_out))


# Where X and Y may go: every pair that plan_on leaves out must see nothing.
WATCHED = [(x, spec(g, p)) for x in "bcd" for p, gs in ((7202, G1), (7203, GY)) for g in gs]


def plan_on(state):
    """The (host, stream) pairs of WATCHED that are forwarded in a state."""
    t = state.split()
    on = {("b", spec(g, 7203)) for g in GY}
    on |= {("c", spec(g, 7202)) for g, f in zip(G1, ("X4", "X6")) if f in t}
    on |= {("c", spec(g, 7203)) for g in GY if "S" in t}
    on |= {("d", spec(g, 7203)) for g in GY if "D" in t}
    return on


def test_twenty_reloads(lab, tmp_path):
    """Twenty reloads, by ostrelctl and SIGHUP in turn, each changing the file:
    bridges added and removed, the IPv6 half of a section alone, interfaces
    added and removed, an outbound interface dynamic to static and back, and
    several of these at once. Each reload logs and prints the lines of its
    difference and the listing of the new bridges; the steady bridges' four
    streams arrive complete, in order and once; while a configuration holds,
    what it forwards arrives and nothing else does, in order and once."""
    net = ReloadNet(lab, tmp_path)
    d = net.start(plan_conf(PLAN[0]))
    assert last_listing(read_log(d)) == net.conf.bridges
    steady = {"b": [spec(g, 7201) for g in G1], "c": [spec(g, 7204) for g in GS]}
    receivers = {x: net.listen(x, *specs) for x, specs in steady.items()}
    watchers = {x: net.watch(x, 7202, 7203) for x in "bcd"}
    senders = [net.streams("a", *[spec(g, p) for p, gs in ((7201, G1), (7202, G1), (7203, GY))
                                  for g in gs]),
               net.streams("d", *[spec(g, 7204) for g in GS])]

    def hold(state, since):
        """Until each stream the state forwards has arrived since `since`, and
        QUIET has passed, in which those it does not forward had time to show."""
        def fresh(x, s):
            return any(t > since for _, t in watchers[x].poll().get(s, ()))
        assert wait_until(lambda: all(fresh(x, s) for x, s in plan_on(state)), 5), \
            (state, [(x, s) for x, s in plan_on(state) if not fresh(x, s)], read_log(d)[-2000:])
        time.sleep(max(0.0, since + QUIET - time.time()))

    windows = []  # (from, to, state): arrivals between tell what the state forwards
    start = time.time()
    for i, state in enumerate(PLAN):
        if i:
            end = time.time()
            windows.append((start + GRACE, end, PLAN[i - 1]))
            net.apply(plan_conf(state), ("ctl", "hup")[i % 2])
            start = time.time()
        hold(state, start + GRACE)
    windows.append((start + GRACE, time.time(), PLAN[-1]))

    sent = {}
    for p in senders:
        sent.update(net.stop_streams(p))
    for x, r in receivers.items():
        r.settle()
        for s in steady[x]:
            assert_complete(r.numbers(s), sent[s], what=s)
    for w in watchers.values():
        w.settle()
    for x, s in WATCHED:
        got = watchers[x].got.get(s, [])
        assert once_in_order([n for n, _ in got]), (x, s)
        for lo, hi, state in windows:
            n = sum(lo < t < hi for _, t in got)
            assert (n > 0) == ((x, s) in plan_on(state)), (x, s, state, n)
    assert read_log(d).count("Configuration reloaded: ") == len(PLAN) - 1


# --- listeners and queriers of what stays -----------------------------------------

def general_queries(cap, fam):
    """Times of the general queries captured: IGMP to 224.0.0.1, MLD to ff02::1
    (behind the 8-byte Hop-by-Hop header that carries Router Alert)."""
    out = []
    for t, f in cap.frames():
        if fam == "IPv4":
            if len(f) > 38 and f[12:14] == b"\x08\x00" and f[23] == 2 and \
                    f[30:34] == bytes([224, 0, 0, 1]) and f[14 + (f[14] & 15) * 4] == 0x11:
                out.append(t)
        elif len(f) > 62 and f[12:14] == b"\x86\xdd" and f[20] == 0 and f[54] == 58 and \
                f[38:40] == b"\xff\x02" and f[40:53] == bytes(13) and f[53] == 1 and \
                f[55] == 0 and f[62] == 130:
            out.append(t)
    return out


@pytest.mark.parametrize("group, other", [("239.9.30.1", "239.9.30.2"),
                                          ("ff05::9:31", "ff05::9:32")], ids=["IPv4", "IPv6"])
def test_learned_listener_and_queriers_stay(lab, tmp_path, group, other):
    """A host on the dynamic r-b joins the group (its kernel reports it) and
    gets the stream; five reloads follow, another bridge using r-b among them,
    none touching the bridge. The stream goes on without a gap, and r-b gets no
    general query after the start-up one. r-c, dynamic outbound in a bridge
    added, then in none, then in a changed bridge, gets a start-up general query
    each time it comes, none while it is gone, and the querier's view follows."""
    fam = family(group)
    key = "igmp" if fam == "IPv4" else "mld"
    net = ReloadNet(lab, tmp_path)
    caps = {x: Capture(lab, net.h[x], "h-" + x, str(tmp_path / ("%s.pcap" % x)),
                       "igmp" if fam == "IPv4" else "ip6 and not udp") for x in "bc"}
    stream = spec(group, 7301)
    kept = (7301, (group,), {"r-a": S}, {"r-b": D})
    to_c = (7302, (other,), {"r-a": S}, {"r-c": D})
    to_b = (7303, (other,), {"r-a": S}, {"r-b": D})
    to_bc = (7303, (other,), {"r-a": S}, {"r-b": D, "r-c": D})
    net.start(Conf(kept))
    listener = net.listen("b", stream)
    sender = net.streams("a", stream)
    assert wait_until(lambda: listener.poll().get(stream), 10), net.log()
    assert len(general_queries(caps["b"], fam)) == 1
    assert general_queries(caps["c"], fam) == []

    plan = [Conf(kept, to_c), Conf(kept, to_c, to_b), Conf(kept, to_b), Conf(kept, to_bc),
            Conf(kept)]
    present = []  # [from, to] while r-c is a dynamic outbound interface
    first, was = time.time(), False
    for i, conf in enumerate(plan):
        t = time.time()
        net.apply(conf, ("ctl", "hup")[i % 2])
        on = any(out.get("r-c") == D for _, out in conf.bridges.values())
        if on and not was:
            present.append([t, None])
            assert wait_until(lambda: any(q > t for q in general_queries(caps["c"], fam)), 5), \
                net.log()
        elif was and not on:
            present[-1][1] = time.time()
        queriers = {q["interface"]: q for q in net.status()[key] or []}
        assert sorted(queriers) == ["r-b", "r-c"][:1 + on], queriers
        was = on
    (mine,) = [g for g in queriers["r-b"]["groups"] if g["group"] == group]
    assert mine["active"], queriers["r-b"]

    sent = net.stop_streams(sender)[stream]
    listener.settle()
    numbers = listener.numbers(stream)
    assert_complete(numbers, sent, numbers[0], stream)
    # r-b's second start-up query is due a quarter of the query interval after
    # the first (31 s): none is owed before.
    on_b = general_queries(caps["b"], fam)
    assert [q for q in on_b if first < q < on_b[0] + 30] == [], (on_b, first)
    on_c = general_queries(caps["c"], fam)
    assert all(any(a < q < (b or q + 1) for a, b in present) for q in on_c), (on_c, present)
    assert all(any(a < q < (b or q + 1) for q in on_c) for a, b in present), (on_c, present)


# --- files that cannot be used ---------------------------------------------------


def test_bad_file_changes_nothing(lab, tmp_path):
    """A syntax error, an interface that does not exist and a file that is not
    there: each reload, by ostrelctl and by SIGHUP, logs one line with what
    `ostrel -t` says of the file, ostrelctl prints the same on standard error
    and fails, and the bridge's streams go on complete. Each bad file first
    adds a valid section: that the reload after them all adds it shows that
    none of it was taken."""
    net = ReloadNet(lab, tmp_path)
    streams = [spec("239.9.40.1", 7401), spec("ff05::9:41", 7401)]
    good = Conf((7401, ("239.9.40.1", "ff05::9:41"), {"r-a": S}, {"r-b": S}))
    more = Conf((7401, ("239.9.40.1", "ff05::9:41"), {"r-a": S}, {"r-b": S}),
                (7402, ("239.9.40.2",), {"r-a": S}, {"r-c": S}))
    d = net.start(good)
    receiver = net.listen("b", *streams)
    sender = net.streams("a", *streams)
    assert wait_until(lambda: len(receiver.poll()) == 2, 5), read_log(d)
    end = len(more.text.splitlines()) + 1
    cases = [
        (more.text + "[7403\n", "%s line %d: Syntax error" % (net.path, end)),
        (more.text + "[7403]\nipv4-address = 239.9.40.3\nstatic-inbound-interfaces = r-a\n"
         "static-outbound-interfaces = r-b, r-zz\n",
         '%s line %d: Interface "r-zz" does not exist' % (net.path, end + 3)),
        (None, 'Unable to open config file "%s"' % net.path),
    ]
    failed = 0
    for text, message in cases:
        if text is None:
            os.rename(net.path, net.path + ".away")
        else:
            net.write(text)
        check = lab.run(net.r, OSTREL, "-t", "-c", net.path, check=False)
        assert (check.returncode, check.stderr) == (1, message + "\n")
        for how in ("ctl", "hup"):
            r, logged = net.reload(how)
            failed += 1
            assert logged == ["Reload failed, configuration kept: " + message]
            if r is not None:
                assert (r.returncode, r.stdout, r.stderr) == \
                    (1, "", "ostrelctl: Reload failed, configuration kept: %s\n" % message)
        if text is None:
            os.rename(net.path + ".away", net.path)
    log = read_log(d)
    assert log.count("Reload failed, configuration kept: ") == failed
    assert log.count("Bridges:\n") == 1 and "Configuration reloaded" not in log
    net.apply(more, "ctl")
    sent = net.stop_streams(sender)
    receiver.settle()
    for s in streams:
        assert_complete(receiver.numbers(s), sent[s], what=s)


# --- a storm of reloads ----------------------------------------------------------


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def test_twenty_reloads_a_second(lab, tmp_path):
    """Ten seconds of twenty reloads a second, ostrelctl and SIGHUP in turn,
    between two files: one adds a bridge, extends another and with them starts
    the queriers on r-d, the other takes all that back. Every ostrelctl reload
    and show is answered, nothing fails, the bridge that stays loses nothing,
    and descriptors and resident memory are where they were after the first
    second."""
    net = ReloadNet(lab, tmp_path)
    groups = ("239.9.50.1", "ff05::9:51")
    streams = [spec(g, 7501) for g in groups]
    stays = (7501, groups, {"r-a": S}, {"r-b": S})
    small = Conf(stays, (7502, ("239.9.50.2", "ff05::9:52"), {"r-a": S}, {"r-c": S}))
    large = Conf(stays, (7502, ("239.9.50.2", "ff05::9:52"), {"r-a": S}, {"r-c": S, "r-d": S}),
                 (7503, ("239.9.50.3", "ff05::9:53"), {"r-a": S}, {"r-d": D}))
    d = net.start(small)
    receiver = net.listen("b", *streams)
    sender = net.streams("a", *streams)
    failures, shown, done = [], [0], threading.Event()

    def show():
        while not done.is_set():
            try:
                r = net.ctl("show", "bridges")
            except subprocess.TimeoutExpired as e:
                failures.append(("show", e))
                continue
            if r.returncode == 0 and "port 7501" in r.stdout:
                shown[0] += 1
            else:
                failures.append(("show", r.returncode, r.stdout, r.stderr))
            time.sleep(0.1)

    asked = [0]

    def storm(seconds):
        """Reloads 20 times a second, the files alternating, two by ostrelctl
        then two by SIGHUP; ends on the small file."""
        due = t0 = time.monotonic()
        n = 0
        while time.monotonic() - t0 < seconds or n % 2:
            net.write((large, small)[n % 2].text)
            if n % 4 < 2:
                r = net.ctl("reload")
                asked[0] += 1
                if r.returncode != 0 or not re.search(r"^Configuration reloaded: .*\n\Z",
                                                      r.stdout, re.M):
                    failures.append(("reload", r.returncode, r.stdout, r.stderr))
            else:
                os.kill(d.pid, signal.SIGHUP)
            n += 1
            due += 0.05
            time.sleep(max(0.0, due - time.monotonic()))
        # On the small file again, which the SIGHUPs still pending read too.
        r = net.ctl("reload")
        asked[0] += 1
        assert r.returncode == 0, r
        time.sleep(0.5)

    shower = threading.Thread(target=show)
    shower.start()
    try:
        storm(1.0)
        fds, rss = descriptors(d.pid), resident_kib(d.pid)
        storm(9.0)
        fds2, rss2 = descriptors(d.pid), resident_kib(d.pid)
    finally:
        done.set()
        shower.join()
    assert failures == [] and shown[0] >= 10, (failures[:3], shown[0])
    log = read_log(d)
    assert "Reload failed" not in log
    assert log.count("Configuration reloaded: ") >= asked[0]
    # An answer being served holds a descriptor for a moment.
    assert fds2 <= fds + 2, (fds, fds2)
    # The sanitizers' runtimes hold freed memory back for a while, on purpose.
    if not os.environ.get("OSTREL_SANITIZER"):
        assert rss2 <= rss + 512, (rss, rss2)
    sent = net.stop_streams(sender)
    receiver.settle()
    for s in streams:
        assert_complete(receiver.numbers(s), sent[s], what=s)
    assert d.poll() is None
