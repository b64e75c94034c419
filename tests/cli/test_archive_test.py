"""-T: the archiver has the new archive tested by vurt before it replaces the
old one, and judges the test by vurt's exit status alone."""
import os
import shutil
import signal
import struct
import subprocess
import time

import pytest

from conftest import clean_env

TEST_FAILED = 8
INTERRUPTED = 9
SYSTEM_PATH = "/usr/bin:/bin"


def fake_vurt(directory, status, log, extra=""):
    """A stand-in extractor that records its arguments, one per line."""
    directory.mkdir(exist_ok=True)
    script = directory / "vurt"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{log}'\n{extra}exit {status}\n")
    script.chmod(0o755)
    return directory


def leftovers(work):
    return sorted(p.name for p in work.iterdir() if p.name.startswith("ku") and
                  p.name != "a.kuv")


@pytest.fixture
def files(work):
    (work / "f.txt").write_bytes(b"some text to keep\n" * 50)
    (work / "g.txt").write_bytes(b"another file\n" * 30)
    return work


def test_good_test_with_vurt_beside_kuv(kuv, files):
    # Nothing on PATH knows vurt: the one beside kuv in the build serves.
    r = kuv("-T", "a.kuv", "f.txt", env={"PATH": SYSTEM_PATH})
    assert r.code == 0, r
    assert r.stdout.splitlines()[-1] == "test of a.kuv OK"
    assert r.stderr == ""
    assert leftovers(files) == []
    r = kuv("-qT", "a.kuv", "g.txt", env={"PATH": SYSTEM_PATH})
    assert (r.code, r.out, r.err) == (0, b"", b"")


def test_failed_test_keeps_old_archive(kuv, files):
    assert kuv("a.kuv", "f.txt").code == 0
    before = (files / "a.kuv").read_bytes()
    bindir = fake_vurt(files / "bin", 1, files / "args")
    r = kuv("-T", "a.kuv", "g.txt", env={"PATH": f"{bindir}:{SYSTEM_PATH}"})
    assert r.code == TEST_FAILED, r
    assert r.stdout.splitlines()[-1] == "test of a.kuv FAILED"
    assert r.stderr.endswith(
        "\nkuv error: Kuv file invalid or could not spawn vurt (original files unmodified)\n")
    assert (files / "a.kuv").read_bytes() == before
    assert leftovers(files) == []
    # The temporary archive was tested, quietly.
    quiet_switch, tested = (files / "args").read_text().splitlines()
    assert quiet_switch == "-tqq"
    assert tested.startswith("ku") and tested != "a.kuv"


def test_failed_test_of_append_in_place_restores_archive(kuv, files):
    assert kuv("a.kuv", "f.txt").code == 0
    before = (files / "a.kuv").read_bytes()
    bindir = fake_vurt(files / "bin", 1, files / "args")
    r = kuv("-gT", "a.kuv", "g.txt", env={"PATH": f"{bindir}:{SYSTEM_PATH}"})
    assert r.code == TEST_FAILED, r
    assert r.stdout.splitlines()[-1] == "test of a.kuv FAILED"
    # The archive itself was tested, and is back as it was.
    assert (files / "args").read_text().splitlines() == ["-tqq", "a.kuv"]
    assert (files / "a.kuv").read_bytes() == before


@pytest.mark.parametrize("options, switch", [("-T", "-tqq"), ("-vT", "-t"), ("-Tv", "-t"),
                                              ("-vqT", "-tqq")])
def test_switch_passed_to_vurt(kuv, files, options, switch):
    bindir = fake_vurt(files / "bin", 0, files / "args")
    r = kuv(options, "a.kuv", "f.txt", env={"PATH": f"{bindir}:{SYSTEM_PATH}"})
    assert r.code == 0, r
    assert (files / "args").read_text().splitlines()[0] == switch


def test_test_only_run_changes_nothing(kuv, files):
    assert kuv("a.kuv", "f.txt", "g.txt").code == 0
    before = (files / "a.kuv").read_bytes()
    os.utime(files / "a.kuv", (1_000_000_000, 1_000_000_000))
    bindir = fake_vurt(files / "bin", 0, files / "args")
    env = {"PATH": f"{bindir}:{SYSTEM_PATH}"}
    for args in (["-T", "a.kuv"], ["-uT", "a.kuv"], ["-T", "a"]):
        r = kuv(*args, env=env)
        assert r.code == 0, (args, r)
        assert r.stdout.splitlines() == ["test of a.kuv OK"]
        # The archive itself was tested, not a copy.
        assert (files / "args").read_text().splitlines() == ["-tqq", "a.kuv"]
    assert (files / "a.kuv").read_bytes() == before
    assert (files / "a.kuv").stat().st_mtime == 1_000_000_000
    assert leftovers(files) == []


def test_test_only_run_with_real_vurt_finds_damage(kuv, files):
    assert kuv("-0", "a.kuv", "f.txt").code == 0
    data = bytearray((files / "a.kuv").read_bytes())
    name_length, extra_length = struct.unpack_from("<HH", data, 26)
    data[30 + name_length + extra_length + 20] ^= 0xFF  # inside the stored data of f.txt
    (files / "a.kuv").write_bytes(bytes(data))
    r = kuv("-T", "a.kuv", env={"PATH": SYSTEM_PATH})
    assert r.code == TEST_FAILED, r
    assert r.stdout.splitlines()[-1] == "test of a.kuv FAILED"
    assert (files / "a.kuv").read_bytes() == bytes(data)


def test_verbose_shows_vurt_listing(kuv, files):
    r = kuv("-vT", "a.kuv", "f.txt", env={"PATH": SYSTEM_PATH})
    assert r.code == 0, r
    out = r.stdout.splitlines()
    assert any(l.split() == ["testing:", "f.txt", "OK"] for l in out), out
    assert out[-1] == "test of a.kuv OK"


def test_missing_extractor(kuv, files, tmp_path_factory):
    """kuv copied alone into a directory and a PATH without vurt."""
    alone = tmp_path_factory.mktemp("alone")
    exe = alone / "kuv"
    shutil.copy(kuv.exe, exe)
    assert kuv("a.kuv", "f.txt").code == 0
    before = (files / "a.kuv").read_bytes()
    empty = tmp_path_factory.mktemp("emptypath")
    proc = subprocess.run([str(exe), "-T", "a.kuv", "g.txt"], cwd=files, capture_output=True,
                          env=clean_env(PATH=str(empty)))
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert proc.returncode == TEST_FAILED, (out, err)
    assert out.splitlines()[-1] == "test of a.kuv FAILED"
    err_lines = err.splitlines()
    assert err_lines[0].startswith("vurt: ") and len(err_lines[0]) > len("vurt: ")
    assert err.endswith(
        "\nkuv error: Kuv file invalid or could not spawn vurt (original files unmodified)\n")
    assert (files / "a.kuv").read_bytes() == before
    assert leftovers(files) == []


def test_interrupt_while_testing(kuv, files):
    """An interrupt while vurt runs ends the run as interrupted (9), not as a
    failed test, and the old archive stays."""
    assert kuv("a.kuv", "f.txt").code == 0
    before = (files / "a.kuv").read_bytes()
    started = files / "started"
    bindir = fake_vurt(files / "bin", 0, files / "args",
                       extra=f"touch '{started}'\nexec sleep 20\n")
    proc = subprocess.Popen([str(kuv.exe), "-T", "a.kuv", "g.txt"], cwd=files,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=clean_env(PATH=f"{bindir}:{SYSTEM_PATH}"))
    deadline = time.monotonic() + 30
    while not started.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert started.exists()
    begun = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == INTERRUPTED, (out, err)
    assert time.monotonic() - begun < 15  # did not wait for the sleeping vurt
    assert b"FAILED" not in out
    assert err.decode().endswith("\nkuv error: Interrupted (aborting)\n")
    assert (files / "a.kuv").read_bytes() == before
    assert leftovers(files) == []


def test_test_with_child_signal_ignored(kuv, files):
    """Started by a program that ignores SIGCHLD (the ignoring is inherited):
    vurt's status still decides, good and bad alike."""
    def run(args, path):
        return subprocess.run([str(kuv.exe)] + args, cwd=files, capture_output=True,
                              env=clean_env(PATH=path), timeout=60,
                              preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    r = run(["-T", "a.kuv", "f.txt"], SYSTEM_PATH)
    assert r.returncode == 0, r
    assert r.stdout.decode().splitlines()[-1] == "test of a.kuv OK"
    before = (files / "a.kuv").read_bytes()
    bindir = fake_vurt(files / "bin", 2, files / "args")
    r = run(["-T", "a.kuv", "g.txt"], f"{bindir}:{SYSTEM_PATH}")
    assert r.returncode == TEST_FAILED, r
    assert b"No child processes" not in r.stderr
    assert (files / "args").read_text().splitlines()[0] == "-tqq"
    assert (files / "a.kuv").read_bytes() == before
