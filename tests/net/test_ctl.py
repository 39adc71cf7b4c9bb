"""The control socket and ostrelctl: the status view against a running daemon
in a router namespace, with hosts sending through it, and every bad input
on both sides of the socket.

Topology: router r with r-a (10.12.1.1, fd12:1::1) and r-b (10.12.2.1,
fd12:2::1), linked to hosts ha and hb.
"""
import json
import os
import re
import resource
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netlab import OSTREL, read_log, wait_until  # noqa: E402

CTL = os.path.abspath(os.environ.get("OSTREL_CTL", os.path.join(os.path.dirname(OSTREL),
                                                                 "ostrelctl")))
PY = "/usr/bin/python3"

STATIC = """[7000]
ipv4-address = 239.12.0.1
ipv6-address = ff05::12:1
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""

# Sends count datagrams to the group out of dev.
SEND = r"""
import socket, sys
group, port, dev, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
idx = socket.if_nametoindex(dev)
if ":" in group:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
    to = (group, port, 0, idx)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
    to = (group, port)
for n in range(count):
    s.sendto(bytes(100), to)
"""


class Net(netlab.Router):
    def __init__(self, lab, tmp_path):
        super().__init__(lab, tmp_path)
        for n, x in enumerate("ab", 1):
            self.add_host(x, addr_a="10.12.%d.1/24" % n, addr_b="10.12.%d.2/24" % n,
                          addr6_a="fd12:%d::1/64" % n, addr6_b="fd12:%d::2/64" % n)
        self.wait_ipv6_multicast((self.r, "r-a"), (self.r, "r-b"), (self.h["a"], "h-a"))

    def ctl(self, *args, check=True):
        return self.lab.run(self.r, CTL, *args, check=check)


@pytest.fixture
def router(lab, tmp_path):
    rt = Net(lab, tmp_path)
    rt.sock = str(tmp_path / "ostrel.sock")
    rt.daemon(STATIC, "-S", rt.sock)
    return rt


def test_bridges_and_counters(router):
    """The view shows each bridge interface's modes, whether it is on, and
    counters that match what was sent through it; JSON says the same."""
    for group, count in (("239.12.0.1", 40), ("ff05::12:1", 25)):
        router.lab.run(router.h["a"], PY, "-c", SEND, group, "7000", "h-a", str(count))
    doc = {}
    assert wait_until(lambda: doc.update(json.loads(
        router.ctl("-S", router.sock, "-j", "show", "bridges").stdout)) or
        [i["sent"] for b in doc["bridges"] for i in b["interfaces"]] == [0, 40, 0, 25], 5), doc
    assert doc["version"] and doc["uptime"] >= 0 and doc["igmp_querier_mode"] == "quick"
    assert "igmp" not in doc and "mld" not in doc
    got = {(b["family"], i["name"]): i for b in doc["bridges"] for i in b["interfaces"]}
    assert got[("IPv4", "r-a")]["received"] == 40 and got[("IPv6", "r-a")]["received"] == 25
    assert (got[("IPv4", "r-a")]["inbound"], got[("IPv4", "r-a")]["inbound_active"]) == \
        ("static", True)
    assert (got[("IPv4", "r-b")]["outbound"], got[("IPv4", "r-b")]["outbound_active"]) == \
        ("static", True)
    assert all(i["dropped"] == 0 and i["send_errors"] == 0 for i in got.values())

    # The human view: the same rows, aligned; the offload columns as the
    # document has them (how many went in runs depends on timing).
    offload = {k: "%d +%d" % (i["received_coalesced"], i["sent_segmented"])
               for k, i in got.items()}
    text = router.ctl("-S", router.sock, "show", "bridges").stdout
    assert re.search(r"^  IPv4, port 7000, address 239\.12\.0\.1$", text, re.M), text
    assert re.search(r"^    r-a +static, on +none +40 +0 +0 +0 +%s$" % offload["IPv4", "r-a"],
                     text, re.M), text
    assert re.search(r"^    r-b +none +static, on +0 +40 +0 +0 +%s$" % offload["IPv4", "r-b"],
                     text, re.M), text
    assert re.search(r"^    r-b +none +static, on +0 +25 +0 +0 +%s$" % offload["IPv6", "r-b"],
                     text, re.M), text
    # All sections by default; queriers that do not run say so.
    text = router.ctl("-S", router.sock).stdout
    body = lambda t: t.split("\n", 1)[1]  # past the line with the uptime
    assert body(text) == body(router.ctl("-S", router.sock, "show", "all").stdout)
    assert "Bridges:" in text and "IGMP:\n  not running" in text and "MLD:\n  not running" in text
    doc = json.loads(router.ctl("-S", router.sock, "-j", "show", "all").stdout)
    assert doc["igmp"] is None and doc["mld"] is None


def test_socket_file(router, lab, tmp_path):
    """Owner only; a second daemon on the same path is refused while the
    first runs; removed on an orderly stop; a stale file is replaced; a path
    that is not a socket is refused and left alone."""
    assert stat.S_IMODE(os.stat(router.sock).st_mode) == 0o600
    second = lab.daemon(router.r, STATIC.replace("7000", "7001"), "-S", router.sock,
                        tmpdir=tmp_path, wait_for=None)
    assert second.wait(10) == 1
    assert "Control socket %s is in use by another instance\n" % router.sock in read_log(second)
    assert lab.stop(router.d) == 0
    assert not os.path.exists(router.sock)

    # A socket file nobody listens on: what a crash leaves.
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(router.sock)
    stale.close()
    d = lab.daemon(router.r, STATIC, "-S", router.sock, tmpdir=tmp_path)
    assert d.poll() is None, read_log(d)
    assert router.ctl("-S", router.sock, "show", "bridges").returncode == 0
    lab.stop(d)

    plain = tmp_path / "plain"
    plain.write_text("keep me\n")
    d = lab.daemon(router.r, STATIC, "-S", str(plain), tmpdir=tmp_path, wait_for=None)
    assert d.wait(10) == 1
    assert "Control socket %s exists and is not a socket\n" % plain in read_log(d)
    assert plain.read_text() == "keep me\n"


def test_ostrelctl_bad_input(router, tmp_path):
    """One line on standard error and status 1 for each."""
    stale = str(tmp_path / "stale.sock")
    s = socket.socket(socket.AF_UNIX)
    s.bind(stale)
    s.close()
    plain = tmp_path / "plain"
    plain.write_text("")
    cases = [
        (["-S", str(tmp_path / "missing"), "show"], "No such file or directory"),
        (["-S", str(plain), "show"], "not a socket"),
        (["-S", stale, "show"], "Connection refused"),
        (["-S", router.sock, "shw"], 'unknown word "shw"'),
        (["-S", router.sock, "show", "groups"], 'unknown word "groups"'),
        (["-S", router.sock, "show", "all", "more"], "usage:"),
        (["-x"], "usage:"),
    ]
    for args, text in cases:
        r = router.ctl(*args, check=False)
        assert r.returncode == 1, args
        assert r.stdout == "", args
        if text == "usage:":
            assert r.stderr == USAGE, (args, r.stderr)
        else:
            assert r.stderr.count("\n") == 1 and text in r.stderr, (args, r.stderr)


USAGE = ("usage: ostrelctl [-j] [-S path] show [bridges | igmp | mld | interfaces | all]\n"
         "       ostrelctl [-S path] reload\n")


def fake_daemon(path, chunks):
    """A stand-in for the daemon at path, for one client: takes its request,
    sends the chunks, a number among them being a pause in seconds, and
    hangs up. Returns a list that receives the request line."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(1)
    request = []

    def serve():
        with listener, listener.accept()[0] as client:
            line = b""
            while not line.endswith(b"\n") and len(line) < 64:
                got = client.recv(64)
                if not got:
                    break
                line += got
            request.append(line)
            try:
                for chunk in chunks:
                    if isinstance(chunk, (int, float)):
                        time.sleep(chunk)
                    else:
                        client.sendall(chunk)
            except OSError:  # ostrelctl gave up
                pass

    threading.Thread(target=serve, daemon=True).start()
    return request


def test_ostrelctl_untrusted_answer(tmp_path):
    """Whatever the other end sends, ostrelctl prints nothing a terminal
    would act on (the daemon's JSON escapes its own strings), and stops past
    16 MiB rather than read on for ever."""
    sock = str(tmp_path / "fake.sock")
    cases = [
        # Controls (C0, DEL, C1) and bytes that are not UTF-8 as \xHH, a
        # backslash doubled, UTF-8 and the text's own newlines as they are.
        (["show"], [b"Bridges:\n    r-\x1b[2J\xc2\x9b\x7f\tx\\\xff\xc3\xa9\r\n"], 0,
         b"Bridges:\n    r-\\x1b[2J\\xc2\\x9b\\x7f\\x09x\\\\\\xff\xc3\xa9\\x0d\n", b""),
        (["show"], [b"error: odd\x1b]0;x\x07\n"], 1,
         b"", b"ostrelctl: odd\\x1b]0;x\\x07\n"),
        (["-j", "show"], [b'{"name":"\\u001b\xc3\xa9"}\n'], 0,
         b'{"name":"\\u001b\xc3\xa9"}\n', b""),
        (["show"], [bytes(1 << 20)] * 64, 1,
         b"", b"ostrelctl: the answer is longer than 16 MiB\n"),
    ]
    for args, chunks, status, out, err in cases:
        if os.path.exists(sock):
            os.unlink(sock)
        fake_daemon(sock, chunks)
        r = subprocess.run([CTL, "-S", sock] + args, capture_output=True, timeout=20)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), chunks[0][:40]


def test_ostrelctl_requests(tmp_path):
    """Each command sends its own request line and prints the answer as it
    came; a reload's failure is the daemon's line on standard error, and a
    reload may be silent for longer than a status request may."""
    sock = str(tmp_path / "fake.sock")
    reloaded = (b"Reload: added bridge IPv4/5002 239.1.1.2\n"
                b"Reload: removed bridge IPv6/5001 ff15::1\n"
                b"Configuration reloaded: 1 added, 1 removed, 0 changed, 2 unchanged\n")
    cases = [
        ([], [b"ostrel\n"], b"show all\n", 0, b"ostrel\n", b""),
        (["show", "mld"], [b"ostrel\n"], b"show mld\n", 0, b"ostrel\n", b""),
        (["-j", "show", "igmp"], [b"{}\n"], b"show igmp json\n", 0, b"{}\n", b""),
        (["reload"], [reloaded], b"reload\n", 0, reloaded, b""),
        (["reload"], [b"error: Reload failed, configuration kept: /tmp/x.conf line 3: "
                      b"Syntax error\n"], b"reload\n", 1,
         b"", b"ostrelctl: Reload failed, configuration kept: /tmp/x.conf line 3: "
              b"Syntax error\n"),
        (["reload"], [7, reloaded], b"reload\n", 0, reloaded, b""),
    ]
    for args, chunks, request, status, out, err in cases:
        if os.path.exists(sock):
            os.unlink(sock)
        got = fake_daemon(sock, chunks)
        r = subprocess.run([CTL, "-S", sock] + args, capture_output=True, timeout=40)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), args
        assert got == [request], args

    # Refused before anything is sent: the socket path is never looked at.
    missing = str(tmp_path / "missing")
    for args, err in ((["-j", "reload"], USAGE), (["reload", "all"], USAGE),
                      (["show", "reload"], 'ostrelctl: unknown word "reload"\n')):
        r = subprocess.run([CTL, "-S", missing] + args, capture_output=True, text=True,
                           timeout=10)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", err), args


def connect(router):
    """A raw client of the daemon's socket, from the router namespace."""
    return router.lab.popen(router.r, PY, "-c", RAW_CLIENT, router.sock,
                            stdin=subprocess.PIPE)


# Reads hex-encoded bytes to send, one chunk per line, and reports what the
# daemon sent back once it closed: "ANSWER <repr>", the time it took and how
# the connection ended ("eof", or the error that ended it).
RAW_CLIENT = r"""
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
print("CONNECTED", flush=True)
t0 = time.time()
for line in sys.stdin:
    line = line.strip()
    if line == "SHUT":
        s.shutdown(socket.SHUT_WR)
    if line in ("WAIT", "SHUT"):
        break
    try:
        s.sendall(bytes.fromhex(line))
    except OSError:  # the daemon may answer and close before all is sent
        pass
data, end = b"", "eof"
while True:
    try:
        chunk = s.recv(65536)
    except OSError as e:
        end = type(e).__name__
        break
    if not chunk:
        break
    data += chunk
print("ANSWER", repr(data), round(time.time() - t0, 1), end, flush=True)
"""


def exchange(router, payload, end="WAIT"):
    """Sends payload, then waits (WAIT) or first ends its side (SHUT). The
    daemon must end every connection with a plain close, never a reset that
    could discard what it wrote."""
    p = connect(router)
    assert p.stdout.readline() == "CONNECTED\n"
    out, _ = p.communicate((payload.hex() + "\n" if payload else "") + end + "\n", timeout=20)
    m = re.match(r"ANSWER (b'.*'|b\".*\") ([\d.]+) (\w+)\n", out)
    assert m, out
    assert m.group(3) == "eof", (payload, out)
    return eval(m.group(1)), float(m.group(2))


def test_daemon_side_bad_input(router):
    """Unknown and overlong requests get an error line and the connection
    closes; a client that sends nothing is dropped within a few seconds;
    beyond eight clients at once the next one is turned away; through all
    of it the daemon keeps answering and forwarding."""
    for payload, answer in ((b"show everything\n", b"error: unknown request\n"),
                            (b"\x00\xff\n", b"error: unknown request\n"),
                            (b"show " + b"a" * 200, b"error: request too long\n"),
                            (b"show all json please\n", b"error: unknown request\n")):
        got, _ = exchange(router, payload)
        assert got == answer, payload
    got, took = exchange(router, b"")
    assert got == b"" and took < 5
    # A request without its newline, ended by closing the write side, counts.
    got, _ = exchange(router, b"show bridges", end="SHUT")
    assert got.startswith(b"ostrel ")

    idle = [connect(router) for _ in range(8)]
    for p in idle:
        assert p.stdout.readline() == "CONNECTED\n"
    extra, _ = exchange(router, b"show all\n")
    assert extra == b"error: too many clients\n"
    # ostrelctl sends its request at once, so it is often queued before the
    # daemon turns the connection away: the line must still arrive.
    for _ in range(5):
        r = router.ctl("-S", router.sock, "show", check=False)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "ostrelctl: too many clients\n")
    for p in idle:
        out, _ = p.communicate("WAIT\n", timeout=20)
        assert out.startswith("ANSWER b''")
    # Room again once the idle ones are gone.
    assert router.ctl("-S", router.sock, "show", "bridges").returncode == 0
    router.lab.run(router.h["a"], PY, "-c", SEND, "239.12.0.1", "7000", "h-a", "10")
    doc = json.loads(router.ctl("-S", router.sock, "-j", "show", "bridges").stdout)
    assert doc["bridges"][0]["interfaces"][1]["sent"] == 10
    assert router.d.poll() is None


def cpu_seconds(pid):
    """User and system time the process has used so far, all threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors(router):
    """With no descriptor left for a client that waits to be accepted, the
    daemon sits idle rather than retrying at once, and serves that client
    when descriptors are free again."""
    pid = router.d.pid
    assert open("/proc/%d/comm" % pid).read() == "ostrel\n"
    in_use = len(os.listdir("/proc/%d/fd" % pid))
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 2, hard))
    # Two idle clients take the last descriptors (the daemon drops them
    # after two seconds); the third is left in the queue.
    held = [socket.socket(socket.AF_UNIX) for _ in range(2)]
    for s in held:
        s.connect(router.sock)
    assert wait_until(lambda: len(os.listdir("/proc/%d/fd" % pid)) == in_use + 2, 1)
    waiting = socket.socket(socket.AF_UNIX)
    waiting.connect(router.sock)
    waiting.sendall(b"show bridges\n")
    before, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(1)
    used = (cpu_seconds(pid) - before) / (time.monotonic() - t0)
    assert used < 0.2, "%.0f %% of a CPU while a client waits" % (used * 100)
    router.wait_log("Control socket: cannot accept a client: Too many open files\n")
    for s in held:
        s.close()
    waiting.settimeout(5)
    answer = b""
    while chunk := waiting.recv(65536):
        answer += chunk
    assert answer.startswith(b"ostrel ") and b"Bridges:" in answer, answer


# --- the queriers' view -----------------------------------------------------------

import signal  # noqa: E402

import test_igmp  # noqa: E402
import test_mld  # noqa: E402

QUERIERS = {
    # module, a group no bridge has, a lower-addressed querier and its query
    "igmp": (test_igmp, "239.99.0.1", "10.8.2.50",
             lambda: test_igmp.foreign("10.8.2.50", test_igmp.v3_query(1, 2))),
    "mld": (test_mld, "ff05::99:1", test_mld.LOWER,
            lambda: test_mld.foreign(test_mld.LOWER, test_mld.v2_query(1, 2))),
}


@pytest.mark.parametrize("proto", ["igmp", "mld"])
def test_querier_view(lab, tmp_path, proto):
    """What the querier thread shows: itself as querier; a learned group
    that appears with about 260 s left when a host joins and disappears
    after it leaves; the bridge group; a lower-addressed querier shown
    while it lasts, and the daemon again once its short interval is over."""
    m, learned, lower, query = QUERIERS[proto]
    net = m.Net(lab, tmp_path)
    sock = str(tmp_path / "ostrel.sock")
    net.d = lab.daemon(net.r, m.CONF, "-S", sock, tmpdir=tmp_path)
    assert net.d.poll() is None, read_log(net.d)

    def show():
        doc = json.loads(lab.run(net.r, CTL, "-S", sock, "-j", "show", proto).stdout)
        (ifc,) = doc[proto]
        return ifc

    ifc = show()
    assert (ifc["interface"], ifc["querier_is_us"]) == ("r-b", True)
    assert ifc["querier"] == ifc["address"]
    assert (ifc["robustness"], ifc["query_interval"]) == (2, 125)
    assert ifc["next_query"] is not None and ifc["other_querier_timeout"] is None
    (bridge_group,) = ifc["groups"]
    assert (bridge_group["group"], bridge_group["kind"], bridge_group["active"]) == \
        (m.GROUP, "bridge", False)

    host = lab.popen(net.b, PY, "-c", m.LISTENER, learned, "h-b")
    assert host.stdout.readline() == "READY\n"
    groups = {}
    assert wait_until(lambda: groups.update({g["group"]: g for g in show()["groups"]}) or
                      learned in groups, 10), groups
    g = groups[learned]
    assert (g["kind"], g["active"]) == ("learned", True)
    assert 250 <= g["expires"] <= 260, g
    lab.stop(host, signal.SIGKILL)  # the kernel reports the leave
    assert wait_until(lambda: learned not in [g["group"] for g in show()["groups"]], 10)

    # The human view of the same interface.
    text = lab.run(net.r, CTL, "-S", sock, "show", proto).stdout
    assert "Querier: %s (this router)" % ifc["address"] in text, text
    assert re.search(r"^    %s +bridge +inactive +- +no$" % re.escape(m.GROUP), text, re.M), text

    net.inject(query())
    assert wait_until(lambda: show()["querier"] == lower, 5)
    ifc = show()
    assert ifc["querier_is_us"] is False and ifc["next_query"] is None
    assert ifc["other_querier_timeout"] is not None and ifc["other_querier_timeout"] <= 3
    assert (ifc["robustness"], ifc["query_interval"]) == (1, 2)
    assert wait_until(lambda: show()["querier_is_us"], 8)


def ask_together(path, *requests):
    """Connects a client per request, then sends them all back to back, so
    that they arrive at the daemon together; the answers in order."""
    clients = [socket.socket(socket.AF_UNIX) for _ in requests]
    for s in clients:
        s.connect(path)
        s.settimeout(5)
    for s, request in zip(clients, requests):
        s.sendall(request)
    answers = []
    for s in clients:
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
        answers.append(data)
    return answers


def test_answers_fresh_when_asked_together(lab, tmp_path):
    """Asked for IGMP and MLD at the same moment, each answer holds the
    group a host joined just before: neither is served from a snapshot the
    other's request set off, nor from one taken before it arrived."""
    net = Net(lab, tmp_path)
    net.wait_ipv6_multicast((net.h["b"], "h-b"))
    sock = str(tmp_path / "ostrel.sock")
    net.daemon(STATIC.replace("static-outbound", "outbound"), "-S", sock, "-D", "3")
    requests = {"igmp": b"show igmp json\n", "mld": b"show mld json\n"}
    for n, order in enumerate((("igmp", "mld"), ("mld", "igmp"), ("igmp", "mld")), 1):
        joined = {"igmp": "239.99.0.%d" % n, "mld": "ff05::99:%d" % n}
        for proto, m in (("igmp", test_igmp), ("mld", test_mld)):
            host = lab.popen(net.h["b"], PY, "-c", m.LISTENER, joined[proto], "h-b")
            assert host.stdout.readline() == "READY\n"
            assert wait_until(lambda: re.search(r"received .*\[group %s\]\n" % joined[proto],
                                                net.log()), 5), (joined[proto], net.log())
        answers = ask_together(sock, *(requests[p] for p in order))
        for proto, answer in zip(order, answers):
            (ifc,) = json.loads(answer)[proto]
            assert joined[proto] in [g["group"] for g in ifc["groups"]], (proto, answer)
