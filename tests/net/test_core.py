"""Command line, process id file, detaching and stop signals of the daemon."""
import os
import re
import signal
import subprocess

import pytest

import netlab
from netlab import OSTREL, VERSION, wait_until

USAGE = """Usage:
  {prog} [-h] [-f] [-s] [-t] [-c config_file] [-p pid_file] [-S control_socket] [-I IGMP_querier_mode] [-M MLD_querier_mode] [-D debug_level]
  Options:
    -h display usage
    -f run in foreground
    -s log notifications via syslog
    -t check the configuration and exit
    -c configuration file name
    -p process id file name
    -S control socket name
    -I IGMP querier mode
    -M MLD querier mode
    -D debug level

  Available IGMP/MLD querier modes:
    never  Never become a querier
    quick  Become a querier immediately at startup (default, RFC behavior)
    delay  Become a querier after 125 seconds if no other querier has been seen
    defer  Become a querier after 125 seconds if no other querier has been seen
           and always defer to any other queriers that may appear regardless of
           relative IP address
"""

CONF = """[5000]
ipv4-address = 239.1.1.1
static-inbound-interfaces = r-a
static-outbound-interfaces = r-b
"""


@pytest.mark.parametrize("args, before", [
    (["-h"], ""),
    (["-x"], "{prog}: invalid option -- 'x'\n"),
    (["-c"], "{prog}: option requires an argument -- 'c'\n"),
    (["-I", "Never"], 'Unknown IGMP querier mode "Never"\n'),
    (["-M", "bogus"], 'Unknown IGMP querier mode "bogus"\n'),
    (["-f", "-I", "quick", "-M", "defer", "-s", "-h"], ""),
])
def test_usage(args, before, tmp_path):
    # Nothing else may happen: a missing configuration file is never read.
    r = subprocess.run([OSTREL, "-c", str(tmp_path / "absent")] + args,
                       capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == (before + USAGE).format(prog=OSTREL)


# Options end at the first other argument: a -h after it is not read.
@pytest.mark.parametrize("extra", [[], ["stray", "-h"]])
def test_missing_config_file_is_fatal(tmp_path, extra):
    r = subprocess.run([OSTREL, "-f", "-c", "nope.conf"] + extra, capture_output=True,
                       text=True, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, 'Unable to open config file "nope.conf"\n')


@pytest.fixture
def router(lab):
    """A router namespace with two links, enough for a valid configuration."""
    r = lab.ns("r")
    h = lab.ns("h")
    lab.link(r, "r-a", h, "h-a", addr_a="192.0.2.1/24", addr_b="192.0.2.2/24")
    lab.link(r, "r-b", h, "h-b", addr_a="198.51.100.1/24", addr_b="198.51.100.2/24")
    return r


STARTING = "Ostrel version %s starting\n" % VERSION
STAMP = re.compile(r"^\d+\.\d{6}: %s$" % re.escape(STARTING[:-1]), re.M)


@pytest.mark.parametrize("level, stamped", [("3x", True), ("x", False), ("0", False)])
def test_debug_level_and_time_stamps(lab, router, tmp_path, level, stamped):
    p = lab.daemon(router, CONF, "-D", level, tmpdir=tmp_path)
    assert lab.stop(p) == 0
    log = netlab.read_log(p)
    assert bool(STAMP.search(log)) == stamped, log
    assert STARTING in log


def test_first_stop_signal_is_logged_and_pid_file_removed(lab, router, tmp_path):
    pidf = tmp_path / "ostrel.pid"
    p = lab.daemon(router, CONF, "-p", str(pidf), tmpdir=tmp_path)
    pid = int(pidf.read_text())
    assert pidf.read_text() == "%d\n" % pid
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGINT)
    assert p.wait(10) == 0
    # ThreadSanitizer hands on signals pending together in number order.
    first = "(15|2)" if os.environ.get("OSTREL_SANITIZER") == "thread" else "15"
    assert re.search(r"exiting on signal %s\n\Z" % first, netlab.read_log(p))
    assert not pidf.exists()


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


# What an earlier start may have left is taken over: an empty file, or a
# process id, decimal digits and a newline, of a process that is gone. A
# live process keeps its file, and a file that holds anything else is no
# pid file, whatever -p says: it is refused and left as it was.
@pytest.mark.parametrize("content, refusal", [
    ("", None),
    ("{stale}\n", None),
    ("0{stale}\n", None),
    ("{live}\n", "is in use by process {live}"),
    ("garbage\n", "does not hold a process id"),
    ("-5\n", "does not hold a process id"),
    ("{stale}", "does not hold a process id"),
    ("{stale}\n\n", "does not hold a process id"),
    (" {stale}\n", "does not hold a process id"),
    ("1" * 30 + "\n", "does not hold a process id"),
], ids=["empty", "stale", "stale-zeros", "live", "text", "negative", "no-newline",
        "more-lines", "space", "long"])
def test_pid_file_taken_over_or_refused(lab, router, tmp_path, content, refusal):
    pidf = tmp_path / "ostrel.pid"
    content = content.format(stale=dead_pid(), live=os.getpid())
    pidf.write_text(content)
    if refusal:
        conf = tmp_path / "c.conf"
        conf.write_text(CONF)
        r = lab.run(router, OSTREL, "-f", "-c", str(conf), "-p", str(pidf), check=False,
                    timeout=10)
        assert (r.returncode, r.stderr) == \
            (1, "pid file %s %s\n" % (pidf, refusal.format(live=os.getpid())))
        assert pidf.read_text() == content
        return
    p = lab.daemon(router, CONF, "-p", str(pidf), tmpdir=tmp_path)
    assert wait_until(lambda: pidf.read_text().endswith("\n"), 5)
    pid = int(pidf.read_text())
    assert pidf.read_text() == "%d\n" % pid
    assert lab.stop(p) == 0
    assert not pidf.exists()


@pytest.mark.parametrize("content", [None, "", "{stale}\n"], ids=["absent", "empty", "stale"])
def test_failed_start_removes_only_a_pid_file_it_made(lab, router, tmp_path, content):
    """The control socket fails after the pid file was taken and before the
    id is written: a file made by this start goes again, a file it found
    stays as it was."""
    pidf, plain = tmp_path / "ostrel.pid", tmp_path / "plain"
    plain.write_text("not a socket\n")
    if content is not None:
        content = content.format(stale=dead_pid())
        pidf.write_text(content)
    conf = tmp_path / "c.conf"
    conf.write_text(CONF)
    r = lab.run(router, OSTREL, "-f", "-c", str(conf), "-p", str(pidf), "-S", str(plain),
                check=False, timeout=10)
    assert (r.returncode, r.stderr) == \
        (1, "Control socket %s exists and is not a socket\n" % plain)
    if content is None:
        assert not pidf.exists()
    else:
        assert pidf.read_text() == content


def test_stop_leaves_a_pid_file_that_replaced_ours(lab, router, tmp_path):
    pidf, other = tmp_path / "ostrel.pid", tmp_path / "other"
    p = lab.daemon(router, CONF, "-p", str(pidf), tmpdir=tmp_path)
    assert wait_until(lambda: pidf.read_text().endswith("\n"), 5)
    other.write_text("%d\n" % os.getpid())
    os.rename(other, pidf)
    assert lab.stop(p) == 0
    assert pidf.read_text() == "%d\n" % os.getpid()


# Runs the command with a limit on open descriptors.
LIMIT = ("import os, resource, sys; n = int(sys.argv[1]); "
         "resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)); os.execv(sys.argv[2], sys.argv[2:])")


def start_background(router, tmp_path, *args, fd_limit=1024):
    """Starts the daemon without -f; the command's status and standard error."""
    # The detached child keeps the standard streams: give it files, not pipes.
    out, err = tmp_path / "out", tmp_path / "err"
    # The leak checker of the AddressSanitizer build needs descriptors of its own.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    with open(out, "w") as o, open(err, "w") as e:
        rc = subprocess.run(["ip", "netns", "exec", router, "/usr/bin/python3", "-c", LIMIT,
                             str(fd_limit), OSTREL] + [str(a) for a in args],
                            stdout=o, stderr=e, timeout=10, env=env).returncode
    assert out.read_text() == ""
    return rc, err.read_text()


def daemons_with(conf):
    """The processes that run the daemon with this configuration file."""
    found = []
    for d in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv[0] == OSTREL.encode() and str(conf).encode() in argv:
            found.append(int(d))
    return found


def test_background_parent_returns_while_child_runs(lab, router, tmp_path):
    pidf = tmp_path / "ostrel.pid"
    conf = tmp_path / "c.conf"
    conf.write_text(CONF)
    rc, _ = start_background(router, tmp_path, "-c", conf, "-p", pidf, "stray-argument")
    assert rc == 0
    # The command returns once start-up is complete: the id is there already.
    assert pidf.read_text().endswith("\n")
    pid = int(pidf.read_text())
    try:
        os.kill(pid, 0)  # the detached child is alive and wrote its own id
        assert os.getsid(pid) == pid
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not pidf.exists(), 5)


def test_configuration_error_comes_before_detaching(lab, router, tmp_path):
    conf = tmp_path / "bad.conf"
    conf.write_text("[0]\n")
    r = lab.run(router, OSTREL, "-c", str(conf), check=False, timeout=10)
    assert (r.returncode, r.stderr) == (1, "%s line 1: Invalid port number\n" % conf)


DYNAMIC = """[5000]
ipv4-address = 239.1.1.1
static-inbound-interfaces = r-a
outbound-interfaces = r-b
"""


def test_background_status_tells_whether_start_up_succeeded(lab, router, tmp_path):
    """Whether start-up fails before detaching or after it, the command's
    status is 1 with the daemon's message on standard error, and no daemon
    and no pid file are left; once start-up succeeds the status is 0 with
    the daemon running. Too few descriptors stop the start before anything
    is opened; a full file system fails the pid file's write after
    detaching."""
    conf = tmp_path / "c.conf"
    conf.write_text(DYNAMIC)
    pidf = tmp_path / "ostrel.pid"
    rc, err = start_background(router, tmp_path, "-c", conf, "-p", pidf, fd_limit=16)
    assert rc == 1 and re.fullmatch(r"The configuration needs \d+ file descriptors, more than "
                                    r"the hard limit of 16\n", err), err
    assert not pidf.exists() and daemons_with(conf) == []

    full = tmp_path / "full"
    full.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "ostrel-test", str(full)],
                   check=True)
    try:
        late = full / "ostrel.pid"
        late.write_text("")  # empty: taken over, written only after detaching
        try:
            (full / "fill").write_bytes(bytes(8192))
        except OSError:
            pass  # the file system is full
        rc, err = start_background(router, tmp_path, "-c", conf, "-p", late)
        assert rc == 1 and err.endswith(
            "write of pidfile %s failed: No space left on device\n" % late), err
        assert STARTING not in err
        assert not late.exists()
        assert wait_until(lambda: daemons_with(conf) == [], 5)
    finally:
        subprocess.run(["umount", "-l", str(full)], check=False)

    rc, err = start_background(router, tmp_path, "-c", conf, "-p", pidf)
    assert (rc, err) == (0, STARTING)
    pid = int(pidf.read_text())
    assert daemons_with(conf) == [pid]
    os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not pidf.exists() and daemons_with(conf) == [], 5)


@pytest.mark.parametrize("kind", ["symlink", "dangling symlink", "fifo", "directory"])
def test_pid_file_that_is_not_a_regular_file_is_refused(lab, router, tmp_path, kind):
    """Nothing is opened through a link, truncated or written: a link planted
    in a shared directory could name any file."""
    pidf, target = tmp_path / "ostrel.pid", tmp_path / "precious"
    if kind == "symlink":
        target.write_text("keep me\n")
    if kind.endswith("symlink"):
        pidf.symlink_to(target)
    elif kind == "fifo":
        os.mkfifo(pidf)
    else:
        pidf.mkdir()
    conf = tmp_path / "c.conf"
    conf.write_text(CONF)
    r = lab.run(router, OSTREL, "-f", "-c", str(conf), "-p", str(pidf), check=False, timeout=10)
    assert (r.returncode, r.stderr) == (1, "pid file %s is not a regular file\n" % pidf)
    assert pidf.is_symlink() == kind.endswith("symlink")
    if kind == "symlink":
        assert target.read_text() == "keep me\n"
    else:
        assert not target.exists()
