"""Shared fixtures of the end-to-end tests: the real executables, a fresh
working directory per test, and a runner that captures everything."""
import io
import os
import pathlib
import subprocess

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
