"""Failures injected under the real executables: the fault shim of the
project's fault tools (an LD_PRELOAD library that fails the k-th system call
of a kind, the C library's own writes included), resource limits, runs that
meet on one archive, kills and signals.  Whatever fails, the archive is the
old one or the complete new one, a file given to -m is on disk or in the
archive, and every failure is said with its true code and the system's text.

The tools live in tests/faults; CMake builds the shim beside the programs."""
import fcntl
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import time
import zipfile

import pytest

from conftest import BIN_DIR, clean_env
import faultlib as fl  # conftest puts tests/faults on the path


# A sanitizer build under the shim: its leak check at exit would hang (the
# shim refuses the exec of the symbolizer and the stopping of threads).
ASAN = "verify_asan_link_order=0:detect_leaks=0"


@pytest.fixture(scope="module")
def shim(fault_shim):
    return fault_shim


@pytest.fixture
def scratch(tmp_path_factory):
    """A directory apart from the working one, for counters and copies."""
    return tmp_path_factory.mktemp("scratch")


def fault_env(shim, ops, k, err, sticky=False, path=None):
    env = clean_env(LD_PRELOAD=shim, FAULT_OPS=ops, FAULT_K=str(k), FAULT_ERR=err,
                    FAULT_STICKY="1" if sticky else "0",
                    ASAN_OPTIONS=ASAN)
    if path is not None:
        env["FAULT_PATH"] = path
    return env


def count_calls(kuv, shim, ops, args, tmp, path=None):
    """How many calls of `ops` (on regular files) a run makes."""
    counter = tmp / "count"
    env = fault_env(shim, ops, 0, "EIO", path=path)
    env["FAULT_COUNT"] = str(counter)
    kuv(*args, env=env)
    return int(counter.read_text()) if counter.exists() else 0


def entries(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def noise(size, seed=1):
    import random
    return random.Random(seed).randbytes(size)


def text(size):
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    return (line * (size // len(line) + 1))[:size]


@pytest.fixture
def other_file_system(work):
    """A directory on another file system than the working one."""
    import tempfile
    other = pathlib.Path("/dev/shm")
    if os.stat(other).st_dev == os.stat(work).st_dev:
        pytest.fail("/dev/shm is on the same file system as the tests")
    tdir = pathlib.Path(tempfile.mkdtemp(dir=other))
    yield tdir
    shutil.rmtree(tdir, ignore_errors=True)


@pytest.fixture
def old_archive(kuv, work):
    """a.kuv holding d/one.txt and d/two.bin; then d/one.txt changes."""
    write(work / "d/one.txt", text(40000))
    write(work / "d/two.bin", noise(30000))
    assert kuv("-qr", "a", "d").code == 0
    before = (work / "a.kuv").read_bytes()
    write(work / "d/one.txt", text(50000) + b"changed\n")
    os.utime(work / "d/one.txt", (2000000000, 2000000000))
    return before


# ------------------------------------------------- a short sample of every mode

def sample_points(n):
    return sorted({1, 2, max(1, n // 2), n} & set(range(1, n + 1)))


SAMPLE = [("write", "ENOSPC", False), ("write", "EIO", True), ("read", "EIO", False),
          ("fsync", "EIO", False), ("rename,renameat", "EXDEV", False),
          ("openat", "EMFILE", False), ("write", "KILL", False), ("write", "SIGTERM", False)]


@pytest.fixture(scope="module", params=["kuv", "kuvsmall"])
def template(request, tmp_path_factory):
    root = tmp_path_factory.mktemp("template-" + request.param)
    return fl.Template(str(BIN_DIR), str(root / "t"), exe=request.param)


@pytest.mark.parametrize("mode", fl.MODES)
def test_every_mode_keeps_its_data_under_a_sample_of_faults(template, shim, tmp_path, mode):
    exe = template.exe
    failures = []
    for ops, err, sticky in SAMPLE:
        if mode == "append" and err == "KILL":
            continue  # an append cut by a kill is for -FF: see its own test
        s = fl.prepare(template, mode, str(tmp_path / "w"))
        counter = tmp_path / "count"
        counter.unlink(missing_ok=True)
        fl.run_kuv(exe, s, {"LD_PRELOAD": shim, "FAULT_OPS": ops, "FAULT_K": "0",
                            "FAULT_COUNT": str(counter), "ASAN_OPTIONS": ASAN})
        fl.finish(s)
        n = int(counter.read_text()) if counter.exists() else 0
        for k in sample_points(n):
            s = fl.prepare(template, mode, str(tmp_path / "w"))
            r = fl.run_kuv(exe, s, {"LD_PRELOAD": shim, "FAULT_OPS": ops, "FAULT_K": str(k),
                                    "FAULT_ERR": err, "FAULT_STICKY": "1" if sticky else "0",
                                    "ASAN_OPTIONS": ASAN})
            v = fl.judge(s, r, hard_kill=err == "KILL")
            lost = v.lost
            if mode == "hardlink":
                # On purpose: the name gets the new archive, the twin keeps the
                # old one whole (warned about), so the link is broken.
                lost = [x for x in lost if "hard link was broken" not in x]
            err_text = r.err.decode(errors="replace")
            if (r.rc == 18 and v.cls in ("partial-warned-skipped", "partial-warned-old-entry")
                    and ("could not read input file: " in err_text
                         or "could not open for reading: " in err_text)):
                # On purpose: a file that could not be read keeps its old
                # entry (or stays out), with a warning naming it and exit 18,
                # as for a file that vanished.  Never a part of it.
                lost = [x for x in lost if "is not the asked one" not in x]
            problems = lost + v.defects
            if err.startswith("SIG") and r.rc not in (0, 9):
                problems.append(f"exit {r.rc} after {err}")
            if problems:
                failures.append(f"{ops} {err}{'+' if sticky else ''} k={k}/{n} exit {r.rc}: "
                                f"{problems} [{fl.message_summary(r.err)}]")
            fl.finish(s)
    assert not failures, "\n".join(failures)


def test_every_write_fails_once_in_a_copy_to_another_file_system(template, shim, tmp_path):
    """With -b on another file system the new archive is copied across in
    large blocks: a write that fails anywhere in that copy must fail the run
    and leave the old archive, never a cut one with exit 0."""
    s = fl.prepare(template, "tempdir", str(tmp_path / "w"))
    counter = tmp_path / "count"
    fl.run_kuv(template.exe, s, {"LD_PRELOAD": shim, "FAULT_OPS": "write", "FAULT_K": "0",
                                 "FAULT_COUNT": str(counter), "ASAN_OPTIONS": ASAN})
    fl.finish(s)
    n = int(counter.read_text())
    failures = []
    for k in range(1, n + 1):
        s = fl.prepare(template, "tempdir", str(tmp_path / "w"))
        r = fl.run_kuv(template.exe, s, {"LD_PRELOAD": shim, "FAULT_OPS": "write",
                                         "FAULT_K": str(k), "FAULT_ERR": "EIO",
                                         "ASAN_OPTIONS": ASAN})
        v = fl.judge(s, r)
        if v.lost or v.defects:
            failures.append(f"k={k}/{n} exit {r.rc}: {v.lost + v.defects}")
        fl.finish(s)
    assert not failures, "\n".join(failures)


# ------------------------------------------------------------- hard links

def test_hard_linked_archive_is_renamed_over_even_without_room_for_a_copy(kuv_exe, work):
    # A file size limit below the new archive's size stands for a disk where
    # only the temporary file fits: the rename needs no room.
    write(work / "a.txt", text(1000))
    env = clean_env()
    assert subprocess.run([kuv_exe, "-q", "arc", "a.txt"], cwd=work, env=env).returncode == 0
    os.link(work / "arc.kuv", work / "twin.kuv")
    old = (work / "arc.kuv").read_bytes()
    write(work / "b.txt", noise(20000))
    r = subprocess.run([kuv_exe, "arc", "b.txt"], cwd=work, env=env, capture_output=True)
    assert r.returncode == 0, r
    assert b"other hard links keep the old kuv file: arc.kuv" in r.stderr
    assert (work / "twin.kuv").read_bytes() == old
    assert set(entries(work / "arc.kuv")) == {"a.txt", "b.txt"}


# ------------------------------------------------------------ runs take turns

def run_bg(exe, args, cwd):
    return subprocess.Popen([str(exe)] + list(args), cwd=cwd, env=clean_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def still_running_after(proc, seconds):
    try:
        proc.wait(timeout=seconds)
        return False
    except subprocess.TimeoutExpired:
        return True


def test_a_run_waits_for_the_lock_and_reads_what_the_holder_left(kuv, kuv_exe, work):
    write(work / "a.txt", b"one\n")
    assert kuv("-q", "a", "a.txt").code == 0
    write(work / "b.txt", b"two\n")
    write(work / "c.txt", b"three\n")
    holder = open(work / "a.kuv", "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)
    proc = run_bg(kuv_exe, ["-m", "a", "b.txt"], work)
    try:
        assert still_running_after(proc, 1.0), proc.communicate()
        # The holder puts a new archive in place (with c.txt) and lets go.
        shutil.copy(work / "a.kuv", work / "mine.kuv")
        assert kuv("-q", "mine", "c.txt").code == 0
        os.rename(work / "mine.kuv", work / "a.kuv")
    finally:
        fcntl.flock(holder, fcntl.LOCK_UN)
        holder.close()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert err.count(b"kuv: waiting for another run on a.kuv to finish\n") == 1, err
    got = entries(work / "a.kuv")
    assert got == {"a.txt": b"one\n", "b.txt": b"two\n", "c.txt": b"three\n"}
    assert not (work / "b.txt").exists()


def test_a_run_on_a_new_archive_waits_on_its_directory(kuv, kuv_exe, work):
    write(work / "a.txt", b"one\n")
    write(work / "b.txt", b"two\n")
    (work / "arcs").mkdir()
    holder = os.open(work / "arcs", os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    proc = run_bg(kuv_exe, ["arcs/new", "b.txt"], work)
    try:
        assert still_running_after(proc, 1.0), proc.communicate()
        # Meanwhile the holder makes the archive.
        with zipfile.ZipFile(work / "arcs/made.zip", "w") as z:
            z.writestr("a.txt", b"one\n")
        os.rename(work / "arcs/made.zip", work / "arcs/new.kuv")
    finally:
        fcntl.flock(holder, fcntl.LOCK_UN)
        os.close(holder)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert set(entries(work / "arcs/new.kuv")) == {"a.txt", "b.txt"}
    assert os.listdir(work / "arcs") == ["new.kuv"]


def wait_until_stopped(proc):
    """Returns once `proc` is stopped (the shim's SIGSTOP); fails if it ends."""
    for _ in range(6000):
        if proc.poll() is not None:
            pytest.fail(f"the run ended instead of stopping: {proc.communicate()}")
        with open(f"/proc/{proc.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.01)
    pytest.fail("the run never stopped")


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
def test_three_runs_on_one_archive_take_turns(kuv, kuv_exe, fault_shim, work, existing):
    """A holds the lock; B waits for it; A puts a new archive in place and lets
    go; C starts while B works (B is held just after it read the archive).  B
    must hold the lock of the archive that stands at the name now (not of the
    file A replaced, nor of the directory in which A made it), so that C
    waits for B, and every run's entry is in the end."""
    for name in ("a.txt", "b.txt", "c.txt"):
        write(work / name, name.encode() * 100)
    (work / "arcs").mkdir()
    archive = work / "arcs/a.kuv"
    if existing:
        write(work / "old.txt", b"old\n")
        assert kuv("-q", "arcs/a", "old.txt").code == 0
        holder = os.open(archive, os.O_RDONLY)
    else:
        holder = os.open(work / "arcs", os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    env = clean_env(LD_PRELOAD=fault_shim, FAULT_OPS="openat", FAULT_K="1",
                    FAULT_ERR="SIGSTOP", FAULT_PATH="b.txt",
                    ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    b = subprocess.Popen([str(kuv_exe), "-q", "arcs/a", "b.txt"], cwd=work, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    c = None
    try:
        line = b.stderr.readline()
        assert line == b"kuv: waiting for another run on arcs/a.kuv to finish\n", line
        # A's run: a new archive with a.txt, put in place under A's lock.
        if existing:
            shutil.copy(archive, work / "mine.kuv")
        assert kuv("-q", "mine", "a.txt").code == 0
        os.rename(work / "mine.kuv", archive)
        fcntl.flock(holder, fcntl.LOCK_UN)
        os.close(holder)
        holder = None
        wait_until_stopped(b)
        c = run_bg(kuv_exe, ["-q", "arcs/a", "c.txt"], work)
        # C says that it waits, or ends (when it did not wait for B).
        line = c.stderr.readline()
        os.kill(b.pid, signal.SIGCONT)
        results = [p.communicate(timeout=120) for p in (b, c)]
    finally:
        if holder is not None:
            os.close(holder)
        for p in (b, c):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
    assert (b.returncode, c.returncode) == (0, 0), results
    expected = {name: name.encode() * 100 for name in ("a.txt", "b.txt", "c.txt")}
    if existing:
        expected["old.txt"] = b"old\n"
    assert entries(archive) == expected
    assert line == b"kuv: waiting for another run on arcs/a.kuv to finish\n", line
    assert sorted(os.listdir(work / "arcs")) == ["a.kuv"]


@pytest.mark.parametrize("args,in_place", [
    (["-qg", "a", "n0.txt", "n1.txt"], True),
    (["-q", "a", "n0.txt", "n1.txt"], False),
], ids=["append-in-place", "new-copy"])
def test_a_second_signal_leaves_the_archive_as_it_was(kuv, kuv_exe, fault_shim, work, args,
                                                       in_place):
    """Two signals before the run acts on the first (the run is held at its
    open of the second file, the first one already written, and gets SIGINT
    and SIGTERM at once).  Appending in place, the second signal waits for
    the clean-up that puts the archive back; writing a new copy, it ends the
    run at once and takes the copy with it.  Either way the archive is the
    old one and nothing is left behind."""
    write(work / "old.txt", text(20000))
    assert kuv("-q", "a", "old.txt").code == 0
    before = (work / "a.kuv").read_bytes()
    for name in ("n0.txt", "n1.txt"):
        write(work / name, noise(1 << 20, 3))
    env = clean_env(LD_PRELOAD=fault_shim, FAULT_OPS="openat", FAULT_K="1",
                    FAULT_ERR="SIGSTOP", FAULT_PATH="n1.txt",
                    ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    p = subprocess.Popen([str(kuv_exe)] + args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_until_stopped(p)
        if in_place:
            assert (work / "a.kuv").stat().st_size > len(before)  # n0.txt went in
        os.kill(p.pid, signal.SIGINT)
        os.kill(p.pid, signal.SIGTERM)
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 9, err
    assert (work / "a.kuv").read_bytes() == before, err
    assert sorted(os.listdir(work)) == ["a.kuv", "n0.txt", "n1.txt", "old.txt"]
    if in_place:
        assert b"attempting to restore a.kuv to its previous state" in err
        assert b"kuv error: Interrupted (aborting)" in err


@pytest.mark.parametrize("first,second", [
    (["-qm", "a", "p1"], ["-qm", "a", "p2"]),
    (["-qg", "a", "p1"], ["-qg", "a", "p2"]),
])
def test_two_runs_at_once_both_land(kuv, kuv_exe, work, first, second):
    write(work / "old.txt", text(5000))
    assert kuv("-q", "a", "old.txt").code == 0
    data = {"p1": noise(3 << 20, 1), "p2": noise(3 << 20, 2)}
    for name, content in data.items():
        write(work / name, content)
    p1 = run_bg(kuv_exe, first, work)
    time.sleep(0.05)
    p2 = run_bg(kuv_exe, second, work)
    for p in (p1, p2):
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    got = entries(work / "a.kuv")
    assert got == {"old.txt": text(5000), **data}


# ----------------------------------------------------------- appending in place

def test_append_restores_the_old_end_after_a_write_error(kuv, shim, work, old_archive, scratch):
    args = ["-g", "a", "d/new.txt"]
    # Large enough to pass the archive stream's buffer several times.
    write(work / "d/new.txt", noise(700000))
    n = count_calls(kuv, shim, "write", args, scratch, path="a.kuv")
    assert n >= 3
    for k in (1, 2, n):
        for sticky in (False, True):
            (work / "a.kuv").write_bytes(old_archive)
            r = kuv(*args, env=fault_env(shim, "write", k, "EIO", sticky, path="a.kuv"))
            assert r.code == 14, (k, sticky, r)
            assert "kuv I/O error: Input/output error\n" in r.stderr
            assert "Output file write failure" in r.stderr
            assert "attempting to restore a.kuv to its previous state\n" in r.stderr
            assert "could not restore" not in r.stderr
            assert (work / "a.kuv").read_bytes() == old_archive, (k, sticky)


def test_append_says_plainly_when_the_old_end_cannot_be_put_back(kuv, shim, work, old_archive):
    write(work / "d/new.txt", noise(700000))
    # The writes of the new entries go through, everything after fails.
    r = kuv("-g", "a", "d/new.txt", env=fault_env(shim, "write,pwrite,ftruncate", 3, "EIO", True,
                                                  path="a.kuv"))
    assert r.code == 14, r
    assert ("kuv error: could not restore a.kuv (Input/output error): its central directory "
            "is lost; kuv -FF a.kuv recovers its entries\n") in r.stderr
    r = kuv("-FF", "a")
    assert r.code in (0, 3), r  # 3: it was damaged, and is repaired
    assert set(entries(work / "a.kuv")) >= {"d/one.txt", "d/two.bin"}


def test_append_under_a_file_size_limit_keeps_the_old_archive(kuv_exe, work, old_archive):
    write(work / "d/new.txt", noise(60000))
    limit = len(old_archive) + 20000

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    for args in (["-g", "a", "d/new.txt"], ["a", "d/new.txt"]):
        r = subprocess.run([kuv_exe] + args, cwd=work, env=clean_env(), capture_output=True,
                           preexec_fn=small_files)
        assert r.returncode in (10, 14), r  # not killed by SIGXFSZ
        assert b"File too large" in r.stderr
        assert (work / "a.kuv").read_bytes() == old_archive
        assert sorted(os.listdir(work)) == ["a.kuv", "d"]


@pytest.mark.parametrize("when", ["KILL", "KILLAFTER"])
def test_append_killed_anywhere_is_recovered_whole_by_full_repair(kuv, shim, work, old_archive,
                                                                  scratch, when):
    new = {f"e/n{i}.txt": text(3000 + 7000 * i) for i in range(3)}
    for name, data in new.items():
        write(work / name, data)
    args = ["-g", "a"] + sorted(new)
    n = count_calls(kuv, shim, "write", args, scratch, path="a.kuv")
    old = entries_of_bytes(old_archive, scratch)
    for k in range(1, n + 1):
        (work / "a.kuv").write_bytes(old_archive)
        kuv(*args, env=fault_env(shim, "write", k, when, path="a.kuv"))
        if (work / "a.kuv").read_bytes() == old_archive:
            continue
        r = kuv("-FF", "a")
        assert r.code in (0, 3), (k, r)  # 3: it was damaged, and is repaired
        got = entries(work / "a.kuv")
        for name, data in old.items():
            assert got.get(name) == data, (k, name)
        # A new entry is whole, or the part of it that was written, and said
        # so; all of them are whole after the last write.
        for name, data in got.items():
            if name in old:
                continue
            assert new.get(name) == data or (new[name].startswith(data) and
                                              f"cut short, kept its first {len(data)} bytes: "
                                              f"{name}" in r.stderr), (k, name, r)
        if k == n and when == "KILLAFTER":
            assert set(got) == set(old) | set(new)


def entries_of_bytes(data, scratch):
    p = scratch / "copy.zip"
    p.write_bytes(data)
    return entries(p)


# ----------------------------------------------------------- inputs that fail

@pytest.mark.parametrize("action", ["update", "new-file", "append"])
def test_a_read_error_never_stores_a_part_of_a_file(kuv, shim, work, old_archive, scratch,
                                                    action):
    write(work / "d/three.txt", text(90000))
    args = {"update": ["-u", "a", "d/one.txt"], "new-file": ["a", "d/three.txt"],
            "append": ["-g", "a", "d/three.txt"]}[action]
    victim = "one.txt" if action == "update" else "three.txt"
    old = entries_of_bytes(old_archive, scratch)
    for k in (1, 2):
        (work / "a.kuv").write_bytes(old_archive)
        r = kuv(*args, env=fault_env(shim, "read", k, "EIO", path=victim))
        assert r.code == 18, (k, r)
        assert "\nkuv warning: Input/output error\n" in r.stderr
        assert f"could not read input file: d/{victim}" in r.stderr
        got = entries(work / "a.kuv")
        assert got == old, k  # the old entry as it was, the new file left out
        assert sorted(os.listdir(work)) == ["a.kuv", "d"]


def test_a_read_error_on_a_pipe_stops_the_run(kuv_exe, shim, work):
    write(work / "f.txt", text(90000))
    env = fault_env(shim, "read", 2, "EIO", path="f.txt")
    r = subprocess.run([kuv_exe, "-", "f.txt"], cwd=work, env=env, capture_output=True)
    assert r.returncode == 11, r
    assert b"kuv I/O error: Input/output error\n" in r.stderr
    assert b"kuv error: Input file read failure (was reading f.txt)" in r.stderr


@pytest.mark.parametrize("err,code,system", [
    ("EMFILE", 11, "Too many open files"),
    ("ENFILE", 11, "Too many open files in system"),
    ("EIO", 11, "Input/output error"),
    ("ENOMEM", 4, "Cannot allocate memory"),
])
def test_an_input_that_cannot_be_opened_for_want_of_resources_ends_the_run(
        kuv, shim, work, old_archive, err, code, system):
    r = kuv("-r", "a", "d", env=fault_env(shim, "openat", 1, err, path="one.txt"))
    assert r.code == code, r
    assert system in r.stderr
    assert "was opening d/one.txt" in r.stderr
    assert (work / "a.kuv").read_bytes() == old_archive
    assert sorted(os.listdir(work)) == ["a.kuv", "d"]


@pytest.mark.parametrize("err,code,system", [
    ("EMFILE", 11, "Too many open files"),
    ("EIO", 11, "Input/output error"),
    ("ENOMEM", 4, "Cannot allocate memory"),
])
def test_a_directory_that_cannot_be_listed_for_want_of_resources_ends_the_run(
        kuv, shim, work, old_archive, err, code, system):
    write(work / "d/sub/three.txt", text(1000))
    env = fault_env(shim, "openat", 1, err, path="d/sub")
    env["FAULT_FDS"] = "all"
    r = kuv("-r", "a", "d", env=env)
    assert r.code == code, r
    assert system in r.stderr
    assert "was reading directory d/sub" in r.stderr
    assert (work / "a.kuv").read_bytes() == old_archive
    assert sorted(os.listdir(work)) == ["a.kuv", "d"]


def test_a_directory_that_may_not_be_read_is_still_passed_over(kuv, shim, work, old_archive):
    write(work / "d/sub/three.txt", text(1000))
    env = fault_env(shim, "openat", 1, "EACCES", path="d/sub")
    env["FAULT_FDS"] = "all"
    r = kuv("-r", "a", "d", env=env)
    assert r.code == 18, r
    assert "could not read directory: d/sub" in r.stderr
    # The directory itself is stored; what it holds could not be seen.
    assert sorted(entries(work / "a.kuv")) == ["d/", "d/one.txt", "d/sub/", "d/two.bin"]


def test_an_unreadable_input_is_still_skipped(kuv, shim, work, old_archive):
    r = kuv("-r", "a", "d", env=fault_env(shim, "openat", 1, "EACCES", path="one.txt"))
    assert r.code == 18, r
    assert "could not open for reading: d/one.txt" in r.stderr
    assert "will just copy entry over: d/one.txt" in r.stderr


# ---------------------------------------------------- nothing left unannounced

def test_a_kill_during_the_write_test_leaves_no_archive_behind(kuv, shim, work):
    write(work / "a.txt", b"one\n")
    for k in (1, 2, 3):
        kuv("new", "a.txt", env=fault_env(shim, "openat,close,unlink", k, "KILL"))
        # Nothing under the archive's name that the next run would trip on.
        if (work / "new.kuv").exists():
            assert entries(work / "new.kuv") == {"a.txt": b"one\n"}
        r = kuv("new", "a.txt")
        assert r.code == 0, (k, r)
        (work / "new.kuv").unlink()
        for p in work.iterdir():
            if p.name.startswith("ku"):
                p.unlink()  # what the kill left behind


def test_an_interrupted_copy_to_another_file_system_leaves_nothing(kuv, shim, work, old_archive,
                                                                   scratch):
    other = pathlib.Path("/dev/shm")
    if os.stat(other).st_dev == os.stat(work).st_dev:
        pytest.fail("/dev/shm is on the same file system as the tests")
    import tempfile
    tdir = pathlib.Path(tempfile.mkdtemp(dir=other))
    try:
        # The writes into the archive's directory are the copy of the new
        # archive from the other file system.
        r = kuv("-b", str(tdir), "-r", "a", "d",
                env=fault_env(shim, "write", 1, "SIGINT", path=str(work)))
        assert r.code == 9, r
        assert (work / "a.kuv").read_bytes() == old_archive
        assert sorted(os.listdir(work)) == ["a.kuv", "d"]
        assert os.listdir(tdir) == []
    finally:
        shutil.rmtree(tdir)


def test_a_temporary_file_that_cannot_be_deleted_is_named(kuv, shim, work, old_archive):
    # -T cannot start the extractor under the shim, so the run fails and
    # deletes its temporary file, which the shim refuses.
    r = kuv("-Tr", "a", "d", env=fault_env(shim, "unlink", 1, "EIO"))
    assert r.code == 8, r
    left = [p.name for p in work.iterdir() if p.name.startswith("ku")]
    assert len(left) == 1
    assert (f"kuv warning: could not delete temporary file {left[0]}: Input/output error"
            in r.stderr), r
    assert (work / "a.kuv").read_bytes() == old_archive


# ---------------------------------------------------------------- messages

def test_quiet_still_names_the_new_archive_left_behind(kuv, shim, work, old_archive):
    r = kuv("-qr", "a", "d", env=fault_env(shim, "rename,renameat", 1, "EACCES"))
    assert r.code == 15, r
    left = [p.name for p in work.iterdir() if p.name.startswith("ku")]
    assert len(left) == 1
    assert f"\tkuv warning: new kuv file left as: {left[0]}\n" in r.stderr
    assert "kuv I/O error: Permission denied\n" in r.stderr
    assert (work / "a.kuv").read_bytes() == old_archive


@pytest.mark.parametrize("ops,path,codes", [
    # Positioning the output fails: a write failure, never a logic error.
    ("lseek", "/ku", {10, 14}),
    # Reading the old archive fails: an input read failure, never a damaged
    # or cut archive.
    ("read", "a.kuv", {11}),
    ("lseek", "a.kuv", {11}),
])
def test_every_failure_has_its_true_code_and_the_system_text(kuv, shim, work, old_archive,
                                                             scratch, ops, path, codes):
    args = ["-r", "a", "d"]
    if path == "/ku":
        # Small entries are written whole, their headers true at once: a
        # large one still has its header rewritten in place.
        write(work / "d/large.bin", noise(700000))
        # The temporary archive in `work`, whatever the directories above it
        # are called (a checkout in .../kuv/ would match everywhere).
        path = f"{work}/ku"
    n = count_calls(kuv, shim, ops, args, scratch, path=path)
    assert n > 0
    for k in range(1, n + 1):
        (work / "a.kuv").write_bytes(old_archive)
        r = kuv(*args, env=fault_env(shim, ops, k, "EIO", path=path))
        if r.code == 0:
            continue  # a call whose failure changes nothing (a probe)
        assert r.code in codes, (k, r)
        assert "kuv I/O error: Input/output error\n" in r.stderr, (k, r)
        assert (work / "a.kuv").read_bytes() == old_archive


@pytest.mark.parametrize("ops", ["rename,renameat", "fsync", "openat", "ftruncate", "write",
                                 "read", "lseek"])
@pytest.mark.parametrize("other_device", [False, True])
def test_eintr_without_a_signal_is_made_again(kuv, shim, work, old_archive, scratch, ops,
                                              other_device, other_file_system):
    args = ["-r", "a", "d"]
    if other_device:
        # The temporary archive on another file system: copied across.
        args = ["-b", str(other_file_system)] + args
    n = count_calls(kuv, shim, ops, args, scratch)
    assert n > 0
    for k in range(1, n + 1):
        (work / "a.kuv").write_bytes(old_archive)
        r = kuv(*args, env=fault_env(shim, ops, k, "EINTR"))
        assert r.code == 0, (k, r)
        assert entries(work / "a.kuv")["d/one.txt"].endswith(b"changed\n")


@pytest.mark.parametrize("err,code", [("EIO", 14), ("EINTR", 0)])
def test_archive_on_standard_output_whose_position_cannot_be_read(kuv_exe, shim, work, err,
                                                                   code):
    """Standard output is an old, longer file opened without truncation: when
    its position cannot be read, a streamed archive would leave the old bytes
    behind its end.  The run stops with the system's text instead, or reads
    the position again after an EINTR that no signal caused."""
    write(work / "d/one.txt", text(40000))
    write(work / "d/two.bin", noise(30000))
    out = work / "out.kuv"
    out.write_bytes(noise(500000, seed=7))
    env = fault_env(shim, "lseek", 1, err)
    env["FAULT_FDS"] = "all"
    with open(out, "r+b") as f:
        p = subprocess.run([str(kuv_exe), "-r", "-", "d"], stdout=f, stderr=subprocess.PIPE,
                           cwd=work, env=env, timeout=120)
    assert p.returncode == code, p.stderr
    if code == 0:
        assert set(entries(out)) == {"d/", "d/one.txt", "d/two.bin"}
    else:
        assert b"kuv I/O error: Input/output error\n" in p.stderr


def test_names_from_an_archive_are_shown_without_control_bytes(kuv, work):
    nasty = "x\x1b[2J\rfake\nline.txt"
    with zipfile.ZipFile(work / "a.kuv", "w") as z:
        z.writestr(nasty, b"data")
        z.writestr("plain.txt", b"data")
    r = kuv("-v", "-d", "a", "x*")
    assert r.code == 0, r
    shown = r.out + r.err
    for byte in (b"\x1b", b"\r", b"fake\n"):
        assert byte not in shown, r
    assert b"deleting: x?[2J?fake?line.txt\n" in r.out
    r = kuv("-vu", "a")
    assert b"kuv diagnostic: plain.txt missing or early\n" in r.out
