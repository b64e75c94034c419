"""Shared fixtures of the end-to-end tests: the real executables, a fresh
working directory per test, a runner that captures everything, the check
that readers written by others accept an archive, runs as another user, and
a small file system that fills up."""
import io
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tempfile
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN_DIR = pathlib.Path(os.environ.get("KUV_BIN_DIR", ROOT / "build")).resolve()


class Unseekable(io.RawIOBase):
    """A sink that cannot seek: Python's zipfile then streams every entry,
    with a data descriptor behind its data."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def stdout(self):
        return self.out.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self.err.decode("utf-8", "replace")

    def __repr__(self):
        return f"<Result code={self.code} out={self.out[:400]!r} err={self.err[:400]!r}>"


def clean_env(**extra):
    """An environment without the program's own variables, TZ set to UTC
    unless the test says otherwise (pass TZ=None to unset it)."""
    env = {k: v for k, v in os.environ.items() if k not in ("KUV", "KUVOPT", "TZ")}
    env["TZ"] = "UTC"
    env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_prog(exe, args, cwd, input=None, env=None, timeout=120):
    if input is None:
        input = b""
    proc = subprocess.run([str(exe)] + [str(a) for a in args], cwd=cwd, input=input,
                          capture_output=True, env=env if env is not None else clean_env(),
                          timeout=timeout)
    return Result(proc)


@pytest.fixture(params=["kuv", "kuvsmall"])
def kuv_exe(request):
    """Both builds of the archiver."""
    exe = BIN_DIR / request.param
    if not exe.exists():
        pytest.fail(f"{exe} not built")
    return exe


@pytest.fixture
def kuv_path():
    return BIN_DIR / "kuv"


@pytest.fixture
def vurt_path():
    return BIN_DIR / "vurt"


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A fresh, empty working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def kuv(kuv_exe, work):
    """Runs the archiver (both builds) in the working directory:
    kuv(args..., input=b"", env={...})."""
    def runner(*args, input=None, env=None, cwd=None):
        e = clean_env(**(env or {}))
        return run_prog(kuv_exe, list(args), cwd or work, input=input, env=e)
    runner.exe = kuv_exe
    return runner


# --- Readers written by others ---------------------------------------------


def required_tool(name):
    """The path of a program the bootstrap installs; its absence fails the
    test instead of letting it pass without the check."""
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed (scripts/bootstrap installs it)")
    return path


# The project's fault tools: the shim (built by CMake beside the programs)
# and faultlib, which the sweeps in tests/faults share with these tests.
FAULT_TOOLS = ROOT / "tests" / "faults"
sys.path.insert(0, str(FAULT_TOOLS))


@pytest.fixture(scope="session")
def fault_shim():
    """The path of the fault shim of the build under test; a build without
    it fails the test (the shim runs on x86-64 Linux only)."""
    if platform.machine() != "x86_64":
        pytest.skip("the fault shim runs on x86-64 only")
    so = BIN_DIR / "tests" / "faults" / "faultshim.so"
    if not so.is_file():
        pytest.fail(f"the fault shim is not built: {so} (its CMake target is faultshim)",
                    pytrace=False)
    return str(so)


def other_readers_accept(archive, expected=None):
    """Python's zipfile (its command-line test and a full read), 7-Zip and
    bsdtar all accept the archive.  With `expected` ({name: bytes, or None
    for a directory entry}) the archive holds exactly those entries, each
    with exactly that content, and bsdtar lists exactly those names."""
    archive = pathlib.Path(archive).resolve()

    def run(*cmd):
        return subprocess.run([str(c) for c in cmd], capture_output=True, env=clean_env(),
                              cwd=archive.parent, timeout=600)

    p = run(sys.executable, "-m", "zipfile", "-t", archive)
    assert p.returncode == 0 and p.stdout.strip() == b"Done testing", p
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        if expected is not None:
            assert sorted(z.namelist()) == sorted(expected)
            for name, data in expected.items():
                if data is not None:
                    assert z.read(name) == data, name
    p = run(required_tool("7z"), "t", archive)
    assert p.returncode == 0 and b"Everything is Ok" in p.stdout, p
    p = run(required_tool("bsdtar"), "-tf", archive)
    assert p.returncode == 0, p
    if expected is not None:
        assert sorted(p.stdout.decode("utf-8", "replace").splitlines()) == sorted(expected)


# --- Another user ---------------------------------------------------------


class OtherUser:
    """Runs a copy of a program as the user nobody (root may read and write
    anything, and CI runs as root) inside `dir`, a scratch directory that
    user can reach.  Without root the program runs as the current user, who
    is already bound by the permissions."""

    def __init__(self, root):
        self.dir = root / "work"
        self.dir.mkdir()
        self._bin = root / "bin"
        self._bin.mkdir()
        if os.geteuid() == 0:
            self._prefix = [required_tool("setpriv"), "--reuid=nobody", "--regid=nogroup",
                            "--clear-groups"]
        else:
            self._prefix = []

    def program(self, exe):
        """A copy of `exe` that the other user may run."""
        copy = self._bin / pathlib.Path(exe).name
        if not copy.exists():
            shutil.copy(exe, copy)
            os.chmod(copy, 0o755)
        return copy

    def run(self, exe, *args, cwd=None, env=None):
        cmd = self._prefix + [str(self.program(exe))] + [str(a) for a in args]
        proc = subprocess.run(cmd, cwd=cwd or self.dir, capture_output=True,
                              env=env if env is not None else clean_env(), stdin=subprocess.DEVNULL,
                              timeout=120)
        return Result(proc)


@pytest.fixture
def other_user():
    """An OtherUser with a fresh directory; the directory tree is made
    searchable by everyone (pytest's own are private to their owner) and
    removed afterwards."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="kuv-other-user-"))
    os.chmod(root, 0o755)
    try:
        yield OtherUser(root)
    finally:
        for dirpath, dirnames, _ in os.walk(root):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(root)


# --- A small file system ----------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MB tmpfs mounted for the test (the tests run as root in CI), so
    that a disk really fills up: write errors are ENOSPC, not a size limit."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root (CI runs as root)")
    mount = tmp_path / "small"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.fail("cannot mount a small file system: "
                    + r.stderr.decode("utf-8", "replace"))
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], capture_output=True)
