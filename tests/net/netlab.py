"""Network namespaces, veth links and processes for the network tests.

Every name made here carries a per-run prefix, so that several test files may
run at once and nothing outside the lab is touched. Lab.close() removes all of
it; the fixture in conftest.py calls it even when a test fails.
"""
import os
import re
import resource
import signal
import struct
import subprocess
import time

_top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OSTREL = os.path.abspath(os.environ.get("OSTREL_BIN", os.path.join(_top, "build", "ostrel")))
PROBE = os.path.abspath(os.environ.get("OSTREL_PROBE", os.path.join(_top, "build", "ostrel-probe")))
CTL = os.path.abspath(os.environ.get("OSTREL_CTL", os.path.join(os.path.dirname(OSTREL),
                                                             "ostrelctl")))


def _project_version():
    """The version the daemon is built with: project() in the top
    CMakeLists.txt is its only source, so expectations read it from there."""
    with open(os.path.join(_top, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(ostrel VERSION (\d+\.\d+\.\d+)\b", f.read(), re.M)
    if m is None:
        raise RuntimeError("no project(ostrel VERSION x.y.z) in CMakeLists.txt")
    return m.group(1)


VERSION = _project_version()


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


class Lab:
    _serial = 0

    def __init__(self):
        Lab._serial += 1
        self.prefix = "ot%d%d" % (os.getpid() % 100000, Lab._serial)
        self.namespaces = []
        self.procs = []

    def ns(self, name):
        """Create namespace <prefix>-<name> with loopback up; returns its full name."""
        full = "%s-%s" % (self.prefix, name)
        sh("ip", "netns", "add", full)
        self.namespaces.append(full)
        self.run(full, "ip", "link", "set", "lo", "up")
        # No duplicate address detection: IPv6 addresses are usable at once.
        self.run(full, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0")
        self.run(full, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0")
        return full

    def link(self, ns_a, if_a, ns_b, if_b, addr_a=None, addr_b=None,
             addr6_a=None, addr6_b=None, mac_a=None, mac_b=None):
        """A veth pair between two namespaces, both ends up, with optional addresses."""
        sh("ip", "link", "add", if_a, "netns", ns_a, "type", "veth",
           "peer", "name", if_b, "netns", ns_b)
        for ns, ifname, a4, a6, mac in ((ns_a, if_a, addr_a, addr6_a, mac_a),
                                        (ns_b, if_b, addr_b, addr6_b, mac_b)):
            if mac:
                self.run(ns, "ip", "link", "set", ifname, "address", mac)
            self.run(ns, "sysctl", "-qw", "net.ipv6.conf.%s.accept_dad=0" % ifname)
            if a4:
                self.run(ns, "ip", "addr", "add", a4, "dev", ifname)
            if a6:
                self.run(ns, "ip", "-6", "addr", "add", a6, "dev", ifname, "nodad")
            self.run(ns, "ip", "link", "set", ifname, "up")

    def run(self, ns, *args, check=True, timeout=60):
        return sh("ip", "netns", "exec", ns, *args, check=check, timeout=timeout)

    def popen(self, ns, *args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(["ip", "netns", "exec", ns] + list(args), text=True, **kw)
        self.procs.append(p)
        return p

    def daemon(self, ns, conf_text, *opts, tmpdir, wait_for="starting", env=None, nofile=None):
        """Start ostrel -f in ns with the given configuration; waits for its start line.
        env: extra environment variables for the daemon; nofile: its (soft,
        hard) limit of open files."""
        conf = os.path.join(str(tmpdir), "ostrel-%d.conf" % len(self.procs))
        with open(conf, "w") as f:
            f.write(conf_text)
        # Appending: the daemon's descriptor shares this file's offset, which
        # read_log moves; without O_APPEND a line written during a read would
        # land where the read had got to, over earlier lines.
        log = open(conf + ".log", "a+")
        limit = None
        if nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
        p = self.popen(ns, OSTREL, "-f", "-c", conf, *opts, stdout=log, stderr=subprocess.STDOUT,
                       env=dict(os.environ, **env) if env else None, preexec_fn=limit)
        p.logfile = log
        if wait_for:
            wait_until(lambda: wait_for in read_log(p) or p.poll() is not None, 10)
            time.sleep(0.3)
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=10):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        for ns in reversed(self.namespaces):
            sh("ip", "netns", "del", ns, check=False)
        self.namespaces = []


class Router:
    """The network every querier and bridge test starts from: a router
    namespace "r" with the daemon, and per host x a namespace "h<x>" joined
    to it by the veth pair r-x / h-x, with the addresses the test gives."""

    def __init__(self, lab, tmp_path=None):
        self.lab, self.tmp = lab, tmp_path
        self.r = lab.ns("r")
        self.h = {}
        self.d = None

    def add_host(self, x, **addrs):
        """Namespace h<x> linked to the router; addrs as for Lab.link."""
        self.h[x] = self.lab.ns("h" + x)
        self.lab.link(self.r, "r-" + x, self.h[x], "h-" + x, **addrs)
        return self.h[x]

    def wait_ipv6_multicast(self, *pairs):
        """Until IPv6 multicast is routable on each (namespace, device): the
        kernel adds the route once the link is up for address configuration."""
        for ns, dev in pairs:
            assert wait_until(lambda: "multicast ff00::/8 dev %s " % dev in self.lab.run(
                ns, "ip", "-6", "route", "show", "table", "local").stdout, 10), dev

    def daemon(self, conf, *opts, **kw):
        """ostrel in the router namespace; it must still run after start-up."""
        self.d = self.lab.daemon(self.r, conf, *opts, tmpdir=self.tmp, **kw)
        assert self.d.poll() is None, read_log(self.d)
        return self.d

    def log(self):
        return read_log(self.d)

    def wait_log(self, text, timeout=10, count=1):
        assert wait_until(lambda: self.log().count(text) >= count, timeout), \
            "%r not logged:\n%s" % (text, self.log())

    def inject(self, x, *frames):
        """Complete Ethernet frames out of host x's end of its link."""
        inject(self.lab, self.h[x], "h-" + x, *frames)


class QuerierNet(Router):
    """A querier's link: host a sends to the group, host b listens on h-b,
    the link the daemon queries. A subclass names its listener script, its
    group and how a captured frame is known as forwarded UDP."""
    PY = "/usr/bin/python3"
    listener_script = group = None
    is_udp = None

    def join(self):
        self.listener = self.lab.popen(self.h["b"], self.PY, "-c", self.listener_script,
                                       self.group, "h-b")
        assert self.listener.stdout.readline() == "READY\n"

    def leave(self):
        # The socket closes with the process and the kernel reports the leave.
        self.lab.stop(self.listener, signal.SIGKILL)

    def inject(self, *frames):
        super().inject("b", *frames)

    def udp_times(self):
        return [t for t, f in self.cap.frames() if type(self).is_udp(f)]


_INJECT = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
for f in sys.argv[2:]:
    s.send(bytes.fromhex(f))
"""


def inject(lab, ns, ifname, *frames):
    """Send complete Ethernet frames out of ifname in ns, as they are."""
    lab.run(ns, "/usr/bin/python3", "-c", _INJECT, ifname, *[f.hex() for f in frames])


class Capture:
    """tcpdump on one interface, packet-buffered, into a file read back with scapy."""

    def __init__(self, lab, ns, ifname, path, capture_filter):
        self.lab, self.path = lab, path
        self.p = lab.popen(ns, "tcpdump", "-i", ifname, "-n", "-U", "--immediate-mode",
                           "-w", path, capture_filter)
        line = self.p.stderr.readline()
        assert "listening on %s" % ifname in line, line

    def frames(self):
        from scapy.all import rdpcap
        from scapy.error import Scapy_Exception
        try:
            return [(float(p.time), bytes(p)) for p in rdpcap(self.path)]
        except (Scapy_Exception, EOFError, struct.error):
            return []

    def stop(self):
        self.lab.stop(self.p, signal.SIGINT)
        return self.frames()


def read_log(p):
    p.logfile.flush()
    p.logfile.seek(0)
    return p.logfile.read()


def wait_until(pred, timeout, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()
