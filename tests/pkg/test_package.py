"""The Debian package that scripts/package.sh builds: lintian finds no error,
and its contents, unpacked into a temporary root, are the programs, manual
pages, documents and systemd unit, with the unit naming what the package
installs and checking the configuration before every start and reload.

The package is $OSTREL_DEB, or build-deb/ostrel_*.deb when that is unset.
"""
import glob
import gzip
import os
import re
import subprocess

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def deb():
    path = os.environ.get("OSTREL_DEB")
    if path is None:
        found = glob.glob(os.path.join(TOP, "build-deb", "ostrel_*.deb"))
        if not found:
            pytest.skip("no package: run scripts/package.sh first")
        path = found[0]
    assert os.path.isfile(path), path
    return path


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory):
    r = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", deb, str(r)], check=True)
    return r


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"project\(ostrel VERSION (\S+)", f.read()).group(1)


def test_lintian_reports_no_errors(deb):
    r = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
    print(r.stdout)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not [line for line in r.stdout.splitlines() if line.startswith("E:")]


def test_files(root):
    pages = ["man5/ostrel.conf.5", "man8/ostrel.8", "man8/ostrel-probe.8", "man8/ostrelctl.8"]
    programs = ["ostrel", "ostrel-probe"]
    if os.path.exists(os.path.join(TOP, "ctl", "ostrelctl.cc")):
        programs.append("ostrelctl")
    want = {"usr/sbin/" + p for p in programs}
    want |= {"usr/share/man/%s.gz" % p for p in pages}
    want |= {"usr/share/doc/ostrel/" + d
             for d in ("copyright", "changelog.gz", "examples/ostrel.conf")}
    want.add("usr/lib/systemd/system/ostrel.service")
    got = {os.path.relpath(os.path.join(d, f), root)
           for d, _, files in os.walk(root) for f in files}
    assert got == want

    for p in programs:
        assert os.access(root / "usr/sbin" / p, os.X_OK)
    # Stripped and with its libraries found: it runs and reads its options.
    r = subprocess.run([str(root / "usr/sbin/ostrel"), "-h"], capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr.startswith("Usage:\n")
    # The compressed pages are those of the tree, not an older build's.
    for p in pages:
        with open(os.path.join(TOP, "man", os.path.basename(p)), "rb") as f:
            assert gzip.decompress((root / "usr/share/man" / (p + ".gz")).read_bytes()) == f.read()


def test_unit_runs_the_installed_programs(root):
    unit = (root / "usr/lib/systemd/system/ostrel.service").read_text()
    # In order: systemd runs the lines of one kind one after the other and
    # stops at the first that fails, so a bad file never gets the signal.
    lines = re.findall(r"^(Exec\w+)=(.*)$", unit, re.M)
    assert lines == [
        ("ExecStartPre", "/usr/sbin/ostrel -t -c /etc/ostrel.conf"),
        ("ExecStart", "/usr/sbin/ostrel -f -s -S /var/run/ostrel.sock -c /etc/ostrel.conf"),
        ("ExecReload", "/usr/sbin/ostrel -t -c /etc/ostrel.conf"),
        ("ExecReload", "/bin/kill -HUP $MAINPID"),
    ]
    # A daemon in the foreground is the main process itself: a forking
    # type would wait for a parent that never exits, and $MAINPID would
    # not be the daemon.
    assert re.findall(r"^Type=(.*)$", unit, re.M) == ["simple"]
    assert not re.search(r"@\w+@", unit)  # nothing left unconfigured


def test_version_and_dependencies(deb, root):
    version = project_version()
    assert field(deb, "Version") == version
    assert field(deb, "Package") == "ostrel"
    assert "libpcap" in field(deb, "Depends")
    changelog = gzip.decompress((root / "usr/share/doc/ostrel/changelog.gz").read_bytes())
    assert changelog.decode().startswith("ostrel (%s) " % version)
