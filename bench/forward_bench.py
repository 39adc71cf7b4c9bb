#!/usr/bin/python3
"""Forwarding benchmark: ostrel against the kernel's nftables `dup`.

Sender, router and receiver namespaces linked by veth pairs; multicast at
rising rates through the router, IPv4 and IPv6, 64- and 1400-byte payloads,
one inbound and one outbound interface, then a fan-out to four. Each case
runs twice in the same pass: once with an nftables rule in the router's
prerouting hook duplicating in the kernel, once with `ostrel -f`. For each
it prints the highest rate delivered with under 0.1 % loss and the ratio of
the two, the CPU time per forwarded datagram, one-way latency, and, at a
fixed 20,000 datagrams/s, the latency that ostrel adds. A case whose
lossless rate is where the sender could not go faster is marked: the
system under test was not the limit there.

With --reload it runs one case instead: 100,000 datagrams/s through a bridge
that stays as it is, while the daemon reloads its file every 100 ms, the
file adding and removing another bridge on the same inbound interface; it
reports what that bridge sent, delivered and lost.

Every case runs twice over: once as veth receives by default, in the
sender's softirq, and once with GRO on the router's inbound link, as a
network card's receive path does; --gro or --no-gro runs one of the two.

Run as root from the source tree, after a build:
    /usr/bin/python3 bench/forward_bench.py [--ostrel build/ostrel] [--seconds 1]
        [--gro | --no-gro] [--reload]
Everything it makes lives in namespaces named bench<pid>-*, removed at exit.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GROUPS = {4: "239.77.0.1", 6: "ff05::77"}
PORT = 7777
RATES = [25000, 50000, 100000, 150000, 200000, 300000, 400000, 500000, 650000, 800000,
         1000000]
OUTS = ["r-o1", "r-o2", "r-o3", "r-o4"]
CASES = [(4, 1, 64), (4, 1, 1400), (6, 1, 64), (6, 1, 1400), (4, 4, 1400), (6, 4, 1400)]
LATENCY_RATE = 20000
STATUS_RATE = 100000  # held losslessly by the fast path in every run so far
RELOAD_RATE = STATUS_RATE
RELOAD_EVERY = 0.1  # seconds between reloads

# Asks the control socket for "show all" ten times a second until killed;
# prints how many answers came back.
STATUS_POLLER = r"""
import signal, socket, sys, time
answers = 0
def done(*_):
    print(answers, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    s.sendall(b"show all\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    answers += data.startswith(b"ostrel ")
    time.sleep(0.1)
"""
PREFIX = "bench%d" % os.getpid()
HZ = os.sysconf("SC_CLK_TCK")


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def nsx(ns, *args, check=True):
    return sh("ip", "netns", "exec", "%s-%s" % (PREFIX, ns), *args, check=check)


# The measured processes (sender, receiver, ostrel) run at nice -20, so that
# whatever else the machine is doing takes little of their CPU share; the
# kernel's own forwarding runs in softirq context anyway.
NICE = ["nice", "-n", "-20"]


def popen(ns, *args, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen(["ip", "netns", "exec", "%s-%s" % (PREFIX, ns)] + NICE + list(args),
                            text=True, **kw)


def topology(gro=False):
    for ns in ("snd", "rtr", "rcv"):
        sh("ip", "netns", "add", "%s-%s" % (PREFIX, ns))
        nsx(ns, "ip", "link", "set", "lo", "up")
        nsx(ns, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0")
    links = [("snd", "s-in", "rtr", "r-in", 0)]
    for n, out in enumerate(OUTS, 1):
        links.append(("rtr", out, "rcv", "v-o%d" % n, n))
    for ns_a, if_a, ns_b, if_b, n in links:
        sh("ip", "link", "add", if_a, "netns", "%s-%s" % (PREFIX, ns_a), "type", "veth",
           "peer", "name", if_b, "netns", "%s-%s" % (PREFIX, ns_b))
        # The inbound link's router end is .1 and the sender .2; on the
        # outbound links the router is .1 and the receiver .2 as well.
        for ns, ifn, host in ((ns_a, if_a, 2 if n == 0 else 1), (ns_b, if_b, 1 if n == 0 else 2)):
            nsx(ns, "ip", "addr", "add", "10.70.%d.%d/24" % (n, host), "dev", ifn)
            nsx(ns, "ip", "-6", "addr", "add", "fd70:%d::%d/64" % (n, host), "dev", ifn, "nodad")
            nsx(ns, "ip", "link", "set", ifn, "up")
    if gro:
        # What a network card's receive path does: veth coalesces only with
        # NAPI, which it gets once threaded. A card's receive runs in softirq,
        # ahead of every process; the thread gets the same precedence, or
        # the processes at nice -20 starve it and its 256-entry ring
        # overflows (2 % lost at 300,000/s with nothing else running).
        before = napi_threads()
        nsx("rtr", "ethtool", "-K", "r-in", "gro", "on", "rx-udp-gro-forwarding", "on")
        nsx("rtr", "sh", "-c", "echo 1 > /sys/class/net/r-in/threaded")
        for _ in range(50):
            new = napi_threads() - before
            if new:
                break
            time.sleep(0.1)
        for pid in new:
            sh("chrt", "-f", "-p", "50", str(pid))
    # The receiver sees the router's addresses as on-link sources.
    nsx("rcv", "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0")
    # IPv6 multicast is routable once addrconf has set up each link.
    for ns, dev in [("snd", "s-in"), ("rtr", "r-in")] + [("rtr", o) for o in OUTS] + \
            [("rcv", "v-o%d" % n) for n in range(1, 5)]:
        for _ in range(100):
            if "multicast ff00::/8 dev %s " % dev in nsx(
                    ns, "ip", "-6", "route", "show", "table", "local").stdout:
                break
            time.sleep(0.1)
    time.sleep(0.5)


def napi_threads():
    """Pids of the kernel's threaded NAPI pollers for links named r-in."""
    out = sh("ps", "-eo", "pid=,comm=").stdout
    return {int(l.split()[0]) for l in out.splitlines() if l.split()[1].startswith("napi/r-in-")}


def link_drops():
    """What the sender's link dropped because the router's end could not
    take it: the inbound link's receive ring full, before either system."""
    out = nsx("snd", "ip", "-s", "-j", "link", "show", "s-in").stdout
    return json.loads(out)[0]["stats64"]["tx"]["dropped"]


def teardown():
    for ns in ("snd", "rtr", "rcv"):
        sh("ip", "netns", "del", "%s-%s" % (PREFIX, ns), check=False)


def cpu_kernel():
    """System, interrupt and softirq jiffies of the whole machine: where
    forwarding in the kernel runs, and where the veth transmissions of every
    participant are accounted. User time is left out: it is where other work
    on the machine shows up."""
    with open("/proc/stat") as f:
        v = list(map(int, f.readline().split()[1:]))
    return v[2] + v[5] + v[6]


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        v = f.read().rsplit(")", 1)[1].split()
    return int(v[11]) + int(v[12])  # utime + stime, jiffies


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def udp_drops(ns):
    """UDP receive-buffer drops in a namespace (RcvbufErrors, both families)."""
    total = 0
    for path, tag in (("/proc/net/snmp", "Udp:"), ("/proc/net/snmp6", None)):
        text = nsx(ns, "cat", path).stdout
        if tag:
            lines = [l.split() for l in text.splitlines() if l.startswith(tag)]
            total += int(lines[1][lines[0].index("RcvbufErrors")])
        else:
            for l in text.splitlines():
                if l.startswith("Udp6RcvbufErrors"):
                    total += int(l.split()[1])
    return total


run_id = [0]
control_socket = [None]  # the running ostrel's, for its counters


def offload_counters():
    """What ostrel's bridge counted so far: datagrams received on r-in and
    of those coalesced; copies sent and of those segmented, all outbound."""
    if control_socket[0] is None:
        return None
    answer = json.loads(ask(control_socket[0], b"show bridges json\n"))
    ifs = answer["bridges"][0]["interfaces"]
    return (sum(i["received"] for i in ifs), sum(i.get("received_coalesced", 0) for i in ifs),
            sum(i["sent"] for i in ifs), sum(i.get("sent_segmented", 0) for i in ifs),
            udp_buffers("rtr"))


def udp_buffers(ns):
    """UDP buffers handed to sockets in a namespace, both families: a
    coalesced buffer counts once, whatever it carries."""
    total = 0
    for line in nsx(ns, "cat", "/proc/net/snmp", "/proc/net/snmp6").stdout.splitlines():
        if line.startswith("Udp6InDatagrams"):
            total += int(line.split()[1])
        elif line.startswith("Udp: ") and not line.split()[1].isalpha():
            total += int(line.split()[1])
    return total


def one_run(blast, family, size, rate, seconds, outs, daemon_pid):
    run_id[0] += 1
    group = GROUPS[family]
    devs = ["v-o%d" % (OUTS.index(o) + 1) for o in outs]
    rx = popen("rcv", blast, "recv", group, str(PORT), str(seconds + 1.0), str(run_id[0]), *devs)
    assert rx.stdout.readline() == "READY\n", rx.stderr.read()
    drops0 = udp_drops("rtr"), udp_drops("rcv"), link_drops()
    offload0 = offload_counters() if daemon_pid else None
    busy0, own0 = cpu_kernel(), proc_cpu(daemon_pid) if daemon_pid else 0
    tx = nsx("snd", *NICE, blast, "send", "s-in", group, str(PORT), str(size), str(rate),
             str(seconds), str(run_id[0]))
    out, _ = rx.communicate(timeout=30)
    busy1, own1 = cpu_kernel(), proc_cpu(daemon_pid) if daemon_pid else 0
    drops1 = udp_drops("rtr"), udp_drops("rcv"), link_drops()
    offload = None
    if offload0:
        d = [b - a for a, b in zip(offload0, offload_counters())]
        offload = (d[1] / max(d[0], 1), d[3] / max(d[2], 1), d[0] / max(d[4], 1))
    sent = int(tx.stdout.split()[0])
    got, med, p99 = out.split()
    got = int(got)
    expected = sent * len(outs)
    loss = 1 - got / expected if expected else 1
    received = max(got / len(outs), 1)
    return {
        "rate": rate, "achieved": sent / seconds, "sent": sent, "got": got, "loss": loss,
        # Per datagram forwarded (in), whatever the fan-out.
        "cpu_all_us": (busy1 - busy0) / HZ * 1e6 / received,
        "cpu_own_us": (own1 - own0) / HZ * 1e6 / received if daemon_pid else None,
        "median_us": float(med), "p99_us": float(p99),
        "drops": tuple(b - a for a, b in zip(drops0, drops1)),
        # Shares of datagrams received coalesced and of copies sent
        # segmented; datagrams per buffer received.
        "offload": offload,
        # The sender fell short of the offered rate: it, not the router, set the pace.
        "sender_short": sent < 0.97 * rate * seconds,
    }


def report(label, family, size, r):
    print("  %-7s IPv%d %4d B %7d/s offered: %8d sent, %8d delivered, loss %6.3f %%, "
          "cpu %.2f us/dgram (sys+softirq)%s, latency median %.0f us p99 %.0f us, "
          "socket overflows: router %d, receiver %d; inbound link drops %d%s" % (
              label, family, size, r["rate"], r["sent"], r["got"], 100 * r["loss"],
              r["cpu_all_us"],
              "" if r["cpu_own_us"] is None else ", %.2f us ostrel" % r["cpu_own_us"],
              r["median_us"], r["p99_us"], r["drops"][0], r["drops"][1], r["drops"][2],
              ", sender short" if r["sender_short"] else ""), flush=True)
    if r.get("offload"):
        print("          %.0f %% received coalesced, %.1f datagrams a buffer; "
              "%.0f %% sent segmented" % (100 * r["offload"][0], r["offload"][2],
                                         100 * r["offload"][1]), flush=True)


def sweep(blast, family, size, seconds, outs, daemon_pid, label):
    """The lossless run with the highest sent rate, and whether the sender
    was what stopped the sweep."""
    best, capped = None, False
    for rate in RATES:
        r = one_run(blast, family, size, rate, seconds, outs, daemon_pid)
        report(label, family, size, r)
        if r["loss"] < 0.001:
            if best is None or r["achieved"] > best["achieved"]:
                best = r
            if r["sender_short"]:
                capped = True
                break  # lossless at the most the sender can do
        elif best is not None and r["loss"] > 0.05:
            break  # well past the knee: higher rates tell nothing new
    return best, capped


def latency(blast, family, seconds, outs, daemon_pid, label):
    """Three runs; the one with the middle median, so that one unlucky
    second of scheduling does not decide."""
    runs = []
    for _ in range(3):
        r = one_run(blast, family, 1400, LATENCY_RATE, 2 * seconds, outs, daemon_pid)
        report(label, family, 1400, r)
        runs.append(r)
    return sorted(runs, key=lambda r: r["median_us"])[1]


def bridge_conf(family, outs, port=PORT, group=None):
    return ("[%d]\nipv%d-address = %s\nstatic-inbound-interfaces = r-in\n"
            "static-outbound-interfaces = %s\n" % (port, family, group or GROUPS[family],
                                                   ", ".join(outs)))


def with_ostrel(ostrel, family, outs, fn, *options, conf=None):
    """ostrel with one bridge from r-in to outs while fn(pid) runs; conf: the
    file's path, for a caller that rewrites it."""
    if conf is None:
        fd, conf = tempfile.mkstemp(suffix=".conf")
        os.close(fd)
    with open(conf, "w") as f:
        f.write(bridge_conf(family, outs))
    log = open(conf + ".log", "w+")
    if "-S" in options:
        control_socket[0] = options[options.index("-S") + 1]
    else:
        control_socket[0] = conf + ".sock"
        options += ("-S", control_socket[0])
    p = popen("rtr", ostrel, "-f", "-c", conf, *options, stdout=log,
              stderr=subprocess.STDOUT)
    try:
        time.sleep(1.0)
        if p.poll() is not None:
            sys.exit("ostrel did not start")
        # `ip netns exec` and nice exec ostrel under the same pid.
        rss0 = proc_rss_kib(p.pid)
        result = fn(p.pid)
        return result, (rss0, proc_rss_kib(p.pid))
    finally:
        control_socket[0] = None
        p.terminate()
        p.wait()
        log.seek(0)
        errors = [l for l in log if " error on " in l]
        if errors:
            print("  ostrel logged %d errors, first: %s" % (len(errors), errors[0].strip()))
        log.close()
        os.unlink(conf + ".log")
        os.unlink(conf)


def with_nft(family, outs, fn):
    group = GROUPS[family]
    table, match = ("ip", "ip daddr") if family == 4 else ("ip6", "ip6 daddr")
    dups = " ".join('dup to %s device "%s"' % (group, o) for o in outs)
    rules = ("table %s bench {\n chain pre {\n  type filter hook prerouting priority 0;\n"
             "  %s %s udp dport %d %s drop\n }\n}\n" % (table, match, group, PORT, dups))
    with tempfile.NamedTemporaryFile("w", suffix=".nft") as f:
        f.write(rules)
        f.flush()
        nsx("rtr", "nft", "-f", f.name)
    try:
        return fn(None)
    finally:
        nsx("rtr", "nft", "delete", "table", table, "bench")


def ask(path, request):
    """One request to the control socket; the whole answer."""
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data
    finally:
        s.close()


def reloading(blast, ostrel, seconds):
    """IPv4, 1400 bytes at RELOAD_RATE through the bridge r-in to r-o1, which
    no reload changes, while the file gains and loses a second bridge, r-in
    to r-o2 (its own group: joins and leaves on the inbound link the first
    one uses), and the control socket asks for a reload every RELOAD_EVERY
    seconds."""
    tmp = tempfile.mkdtemp()
    conf, sock = os.path.join(tmp, "ostrel.conf"), os.path.join(tmp, "ostrel.sock")
    other = bridge_conf(4, OUTS[1:2], PORT + 1, "239.77.0.2")

    def run(pid):
        stop, applied, failed = threading.Event(), [0], []

        def reloader():
            n = 0
            while not stop.wait(RELOAD_EVERY):
                n += 1
                # Replaced in one step: a reload never reads half a file.
                with open(conf + ".new", "w") as f:
                    f.write(bridge_conf(4, OUTS[:1]) + ("\n" + other if n % 2 else ""))
                os.replace(conf + ".new", conf)
                try:
                    answer = ask(sock, b"reload\n")
                except OSError as e:
                    answer = str(e).encode()
                if b"\nConfiguration reloaded: " in b"\n" + answer:
                    applied[0] += 1
                else:
                    failed.append(answer)

        thread = threading.Thread(target=reloader)
        thread.start()
        try:
            r = one_run(blast, 4, 1400, RELOAD_RATE, seconds, OUTS[:1], pid)
        finally:
            stop.set()
            thread.join()
        r["reloads"], r["reload_failures"] = applied[0], failed
        report("ostrel", 4, 1400, r)
        return r

    r, _ = with_ostrel(ostrel, 4, OUTS[:1], run, "-S", sock, conf=conf)
    return r


def rate_text(best, capped):
    if best is None:
        return "none"
    return "%s%d%s" % ("≥ " if capped else "", best["achieved"], " (sender)" if capped else "")


def cases_pass(blast, ostrel, seconds, with_status, cases=None):
    """Every case (or those asked for) and the latency runs on the topology
    as it is; then, if asked, the status view under load."""
    summary, lat, rss, status = [], [], {}, None
    for family, nout, size in cases or CASES:
        outs = OUTS[:nout]
        title = "IPv%d 1 in / %d out" % (family, nout)
        print("%s, %d-byte payload" % (title, size), flush=True)
        k = with_nft(family, outs, lambda pid: sweep(blast, family, size, seconds, outs,
                                                     pid, "kernel"))
        o, mem = with_ostrel(ostrel, family, outs,
                             lambda pid: sweep(blast, family, size, seconds, outs, pid,
                                               "ostrel"))
        summary.append((title, size, k, o))
        rss[(title, size)] = mem
    for family in () if cases else (4, 6):
        outs = OUTS[:1]
        print("IPv%d 1 in / 1 out, 1400 bytes at %d/s: latency" % (family, LATENCY_RATE),
              flush=True)
        k = with_nft(family, outs, lambda pid: latency(blast, family, seconds, outs,
                                                       pid, "kernel"))
        o, _ = with_ostrel(ostrel, family, outs,
                           lambda pid: latency(blast, family, seconds, outs, pid,
                                               "ostrel"))
        lat.append((family, k, o))
    if with_status:
        # Status requests while traffic flows: the main thread answers, the
        # forwarding thread must not notice.
        print("IPv4 1 in / 1 out, 1400 bytes at %d/s while ostrelctl asks for "
              "show all ten times a second" % STATUS_RATE, flush=True)
        sock = os.path.join(tempfile.mkdtemp(), "ostrel.sock")

        def polled(pid):
            poller = popen("rtr", sys.executable, "-c", STATUS_POLLER, sock, stderr=None)
            try:
                r = one_run(blast, 4, 1400, STATUS_RATE, 3 * seconds, OUTS[:1], pid)
            finally:
                poller.terminate()
            r["answers"] = int(poller.communicate(timeout=10)[0] or 0)
            report("ostrel", 4, 1400, r)
            return r
        status, _ = with_ostrel(ostrel, 4, OUTS[:1], polled, "-S", sock)
    return summary, lat, rss, status


def print_summary(heading, seconds, summary, lat, rss, status):
    print("\n%s. Highest rate sent with < 0.1 %% loss (datagrams in per second; "
          "'≥ … (sender)': the sender's limit, not the system's)," % heading)
    print("CPU per forwarded datagram (machine sys+softirq; ostrel process), one-way latency")
    print("%-18s %5s  %-7s %18s %6s %12s %10s %10s %8s %14s" % (
        "case", "bytes", "system", "rate/s", "ratio", "sys+sirq us", "ostrel us",
        "median us", "p99 us", "ostrel RSS KiB"))
    for title, size, (k, kcap), (o, ocap) in summary:
        ratio = o["achieved"] / k["achieved"] if k and o else 0
        for name, r, cap in (("kernel", k, kcap), ("ostrel", o, ocap)):
            if r is None:
                print("%-18s %5d  %-7s %18s" % (title, size, name, "none"))
                continue
            mem = rss[(title, size)]
            print("%-18s %5d  %-7s %18s %6s %12.2f %10s %10.0f %8.0f %14s" % (
                title, size, name, rate_text(r, cap),
                "%.2f" % ratio if name == "ostrel" else "", r["cpu_all_us"],
                "-" if r["cpu_own_us"] is None else "%.2f" % r["cpu_own_us"],
                r["median_us"], r["p99_us"],
                "%d → %d" % mem if name == "ostrel" else ""))
    print("\nLatency at %d datagrams/s, 1400 bytes, 1 in / 1 out:" % LATENCY_RATE)
    for family, k, o in lat:
        print("  IPv%d: median kernel %.0f us, ostrel %.0f us, added %.0f us; "
              "p99 kernel %.0f us, ostrel %.0f us" % (
                  family, k["median_us"], o["median_us"], o["median_us"] - k["median_us"],
                  k["p99_us"], o["p99_us"]))
    if status:
        print("\nStatus view under load: %d status answers in %.0f s at %d datagrams/s, "
              "loss %.3f %%" % (status["answers"], 3 * seconds, STATUS_RATE,
                                100 * status["loss"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostrel", default="build/ostrel")
    ap.add_argument("--seconds", type=float, default=1.0)
    which = ap.add_mutually_exclusive_group()
    which.add_argument("--gro", action="store_true",
                       help="only the pass with GRO on the router's inbound link")
    which.add_argument("--no-gro", action="store_true",
                       help="only the pass without GRO on the router's inbound link")
    ap.add_argument("--only", metavar="F/N/B", action="append",
                    help="only this case (IPv4 or 6, outbound interfaces, bytes), and no "
                    "latency or status runs; may be repeated")
    ap.add_argument("--reload", action="store_true",
                    help="only the stream through an unchanged bridge while ostrel reloads")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    blast = os.path.join(tempfile.mkdtemp(), "blast")
    sh("g++", "-O2", "-std=c++20", "-o", blast, os.path.join(HERE, "blast.cc"))
    ostrel = os.path.abspath(args.ostrel)
    if args.reload:
        topology(args.gro)
        seconds = 5 * args.seconds
        print("IPv4 1 in / 1 out, 1400 bytes at %d/s while ostrel reloads every %.0f ms, "
              "adding or removing another bridge" % (RELOAD_RATE, 1000 * RELOAD_EVERY),
              flush=True)
        try:
            r = reloading(blast, ostrel, seconds)
        finally:
            teardown()
        print("\nReload under load: %d reloads applied, %d failed, in %.0f s; the unchanged "
              "bridge: %d sent, %d received, %d lost (%.3f %%)" % (
                  r["reloads"], len(r["reload_failures"]), seconds, r["sent"], r["got"],
                  r["sent"] - r["got"], 100 * r["loss"]))
        if r["reload_failures"]:
            print("  first failed answer: %r" % r["reload_failures"][0][:200])
        return
    settings = [False] if args.no_gro else [True] if args.gro else [False, True]
    results = []
    for gro in settings:
        heading = "%s GRO on the router's inbound link" % ("With" if gro else "Without")
        print("== %s ==" % heading, flush=True)
        topology(gro)
        try:
            cases = [tuple(map(int, c.split("/"))) for c in args.only or []]
            results.append((heading, cases_pass(blast, ostrel, args.seconds,
                                                gro == settings[-1] and not cases, cases)))
        finally:
            teardown()
    for heading, result in results:
        print_summary(heading, args.seconds, *result)


if __name__ == "__main__":
    main()
