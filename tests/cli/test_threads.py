"""Entries compressed on several threads (KUV_THREADS): the archive, standard
output, standard error and the exit code are byte for byte those of a
one-thread run, whatever the mode, the failures met on the way, or the amount
of data that waits for its turn.

Each run gets its own copy of the same tree (same bytes, same times), so a
run that moves or changes files cannot touch the next one's."""
import io
import os
import random
import signal
import subprocess
import time
import zipfile

import pytest

from conftest import BIN_DIR, clean_env, run_prog
from process_wait import wait_until_reading_stdin

THREADS = (1, 2, 3)
# Every file and directory of a tree gets this modification time; the access
# time lies ahead, so that reading a file does not change it.
MTIME = 1_600_000_000
# The time of what the preparing steps change: newer than the archive.
NEWER = MTIME + 100


def lines(rng, count):
    words = ["alpha", "beta", "gamma", "delta", "kuv", "archive", "entry", "block"]
    return "".join(" ".join(rng.choice(words) for _ in range(rng.randint(1, 12))) + "\n"
                   for _ in range(count)).encode()


def make_tree(root):
    """Many small files, a few larger than the chunks the workers hand over
    (text and noise), empty files, CR LF text ending in Ctrl-Z, a file the
    -n list stores, a directory tree."""
    rng = random.Random(14)
    files = {f"t/small/f{i:03}.txt": lines(rng, rng.randint(0, 60)) for i in range(90)}
    files.update({
        "t/big.txt": lines(rng, 40000),  # about 1.5 MB: more than one chunk
        "t/noise.bin": rng.randbytes(1_200_000),
        "t/empty1": b"", "t/sub/empty2": b"",
        "t/sub/deep/crlf.txt": lines(rng, 3000).replace(b"\n", b"\r\n") + b"\x1a",
        "t/sub/packed.Z": rng.randbytes(5000),
        "t/sub/deep/last.txt": lines(rng, 200),
    })
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return files


def fix_times(root, directories_only=False):
    """Gives the tree its fixed times; with `directories_only`, after the
    preparing steps, the directories they did not make newer on purpose."""
    ahead = time.time() + 86400
    for dirpath, dirnames, filenames in os.walk(root / "t", topdown=False):
        for name in dirnames if directories_only else filenames + dirnames:
            path = os.path.join(dirpath, name)
            if directories_only and os.stat(path).st_mtime == NEWER:
                continue
            os.utime(path, (ahead, MTIME), follow_symlinks=False)
    os.utime(root / "t", (ahead, MTIME))


def disk_state(root):
    """The files below root (but the archive) with their bytes."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel != "a.kuv":
                regular = os.path.isfile(path) and not os.path.islink(path)
                state[rel] = open(path, "rb").read() if regular else None
        for name in dirnames:
            state[os.path.relpath(os.path.join(dirpath, name), root) + "/"] = None
    return state


def old_archive(root):
    """An archive of the tree made with one thread, then a tree that has
    moved on: some files changed (newer), two new files."""
    r = run_prog(BIN_DIR / "kuv", ["-rq", "a", "t"], root, env=clean_env(KUV_THREADS="1"))
    assert r.code == 0, r
    for name in ("t/big.txt", "t/small/f007.txt", "t/sub/deep/last.txt"):
        path = root / name
        path.write_bytes(path.read_bytes()[::-1])
        os.utime(path, (time.time() + 86400, NEWER))
    for name in ("t/small/new.txt", "t/sub/new2.txt"):
        (root / name).write_bytes(b"new\n" * 500 + name.encode())
        os.utime(root / name, (time.time() + 86400, NEWER))


def became_directory(root):
    """A file of the archive that is a directory now."""
    path = root / "t/sub/deep/last.txt"
    path.unlink()
    path.mkdir()
    os.utime(path, (time.time() + 86400, NEWER))


def same_for_every_thread_count(tmp_path, args, prepare=(), env=None, stdout_file=False):
    """Runs `kuv args` once per thread count, each on a fresh tree, and checks
    that everything the runs leave is the same.  Returns the one-thread run:
    (exit code, stdout, stderr, archive bytes or None, files left)."""
    results = []
    for n in THREADS:
        root = tmp_path / f"threads{n}"
        root.mkdir()
        make_tree(root)
        fix_times(root)
        for step in prepare:
            step(root)
        fix_times(root, directories_only=True)  # the steps made or removed files
        run_env = clean_env(KUV_THREADS=str(n), **(env or {}))
        if stdout_file:
            with open(root.parent / f"stdout{n}", "w+b") as out:
                proc = subprocess.run([BIN_DIR / "kuv"] + args, cwd=root, env=run_env,
                                      stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.PIPE, timeout=300)
                out.seek(0)
                stdout = out.read()
        else:
            proc = subprocess.run([BIN_DIR / "kuv"] + args, cwd=root, env=run_env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            stdout = proc.stdout
        archive = root / "a.kuv"
        results.append((proc.returncode, stdout, proc.stderr,
                        archive.read_bytes() if archive.exists() else None, disk_state(root)))
    first = results[0]
    for n, other in zip(THREADS[1:], results[1:]):
        for what, a, b in zip(("exit code", "stdout", "stderr", "archive", "files"), first, other):
            assert a == b, f"{what} differs with {n} threads ({args})"
    return first


@pytest.mark.parametrize("args,prepare,code", [
    (["-r", "a", "t"], (), 0),
    (["-r1", "a", "t"], (), 0),
    (["-r9", "a", "t"], (), 0),
    (["-r0", "a", "t"], (), 0),
    (["-rv", "a", "t"], (), 0),
    (["-rl", "a", "t"], (), 0),
    (["-rll", "a", "t"], (), 0),
    (["-r", "-n", ".txt:.bin", "a", "t"], (), 0),
    (["-rq", "a", "t"], (), 0),
    (["-ru", "a", "t"], (old_archive,), 0),
    (["-f", "a"], (old_archive,), 0),
    (["-rm", "a", "t"], (old_archive,), 0),
    (["-g", "a", "t/small/new.txt", "t/sub/new2.txt"], (old_archive,), 0),
    (["-rT", "a", "t"], (), 0),
    (["-fv", "a"], (old_archive, became_directory), 18),
], ids=["new", "level1", "level9", "store", "verbose", "to-crlf", "from-crlf", "suffixes",
        "quiet", "update", "freshen", "move", "append", "test", "file-now-directory"])
def test_archive_and_messages_do_not_depend_on_threads(tmp_path, args, prepare, code):
    result = same_for_every_thread_count(tmp_path, args, prepare)
    assert result[0] == code, result[2]
    assert result[3] is not None
    if "-rm" in args:
        assert not any(name.endswith(".txt") for name in result[4])


@pytest.mark.parametrize("args,prepare,stdout_file,code", [
    (["-r", "-", "t"], (), False, 0),          # a pipe: data descriptors
    (["-rv9", "-", "t"], (), True, 0),         # a regular file: headers rewritten
    (["-0", "-", "t/big.txt", "-", "t/noise.bin"], (), False, 16),
], ids=["pipe", "file", "stored-device"])
# (Stored data from a device, here standard input on /dev/null, cannot go to
# a pipe: the run stops at its turn.)
def test_archive_on_standard_output(tmp_path, args, prepare, stdout_file, code):
    code_got, stdout, stderr, _, _ = same_for_every_thread_count(
        tmp_path, args, prepare, stdout_file=stdout_file)
    assert code_got == code, stderr
    if code == 16:
        assert stderr.endswith(b"kuv error: Invalid command arguments "
                               b"(kuv -0 not supported for I/O on pipes or devices)\n")
    else:
        assert stdout[:4] == b"PK\x03\x04"


def test_a_write_failure_ends_every_run_alike(tmp_path):
    """The archive on a full device: the failure falls on the same write."""
    results = []
    for n in THREADS:
        root = tmp_path / f"threads{n}"
        root.mkdir()
        make_tree(root)
        fix_times(root)
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([BIN_DIR / "kuv", "-rv", "-", "t"], cwd=root,
                                  env=clean_env(KUV_THREADS=str(n)), stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE, timeout=300)
        results.append((proc.returncode, proc.stderr))
    assert results[0][0] == 14
    assert results[0][1].endswith(b"(write error on kuv file)\n")
    assert results[1:] == [results[0]] * (len(THREADS) - 1)


# ------------------------------------------------- failures on a worker's input

@pytest.fixture(scope="module")
def shim(fault_shim):
    return fault_shim


def fault(shim, ops, k, err, path):
    # No leak check under the shim in a sanitizer build: it would hang.
    return {"LD_PRELOAD": shim, "FAULT_OPS": ops, "FAULT_K": str(k), "FAULT_ERR": err,
            "FAULT_STICKY": "0", "FAULT_PATH": path,
            "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}


@pytest.mark.parametrize("args,ops,k,err,path,code,message", [
    # A file that may not be read (or is gone) when its turn comes.
    (["-r", "a", "t"], "openat", 1, "EACCES", "f033.txt", 18,
     b"could not open for reading: t/small/f033.txt"),
    # A read that fails part way: the new file is left out, the old entry kept.
    (["-r", "a", "t"], "read", 3, "EIO", "big.txt", 18,
     b"could not read input file: t/big.txt"),
    (["-rv", "a", "t"], "read", 2, "EIO", "f050.txt", 18,
     b"could not read input file: t/small/f050.txt"),
    (["-r", "-", "t"], "read", 3, "EIO", "noise.bin", 11,
     b"Input file read failure (was reading t/noise.bin)"),
    # A file that cannot be opened for want of descriptors or memory.
    (["-r", "a", "t"], "openat", 1, "EMFILE", "f020.txt", 11,
     b"Input file read failure (was opening t/small/f020.txt)"),
    (["-r", "a", "t"], "openat", 1, "ENOMEM", "big.txt", 4, b"Out of memory"),
], ids=["unreadable", "read-big", "read-small", "read-on-pipe", "open-emfile", "open-enomem"])
def test_input_failures_are_told_in_order(tmp_path, shim, args, ops, k, err, path, code,
                                          message):
    env = fault(shim, ops, k, err, path)
    result = same_for_every_thread_count(tmp_path, args, env=env)
    assert result[0] == code, result[2]
    assert message in result[2]


def test_a_failed_read_of_a_replaced_file_keeps_the_old_entry(tmp_path, shim):
    env = fault(shim, "read", 2, "EIO", "big.txt")
    code, stdout, stderr, archive, _ = same_for_every_thread_count(
        tmp_path, ["-ru", "a", "t"], (old_archive,), env=env)
    assert code == 18, stderr
    assert b"will just copy entry over: t/big.txt" in stderr
    assert archive is not None


# ------------------------------------------------- waiting, streaming, stopping

def test_data_far_ahead_of_a_slow_entry(tmp_path):
    """The first entry, standard input, gets its data slowly, while the files
    behind it hold more than the workers may keep waiting: they wait, the
    entry being written streams, and the archive is still the one-thread
    one."""
    rng = random.Random(3)
    slow_data = lines(rng, 30000)
    files = {f"f{i:02}.bin": rng.randbytes(1 << 20) for i in range(26)}
    archives = []
    for n in THREADS:
        root = tmp_path / f"threads{n}"
        root.mkdir()
        for name, data in files.items():
            (root / name).write_bytes(data)
            os.utime(root / name, (time.time() + 86400, MTIME))
        # The run's reads of standard input wait for the data.
        proc = subprocess.Popen([BIN_DIR / "kuv", "-0q", "a", "-"] + sorted(files), cwd=root,
                                env=clean_env(KUV_THREADS=str(n)), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(slow_data[:65536])
            proc.stdin.flush()
            time.sleep(1.5)
            proc.stdin.write(slow_data[65536:])
        finally:
            proc.stdin.close()
        proc.wait(timeout=300)
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        assert (proc.returncode, out, err) == (0, b"", b""), n
        # Standard input is dated by the run, so the entries are compared by
        # everything but their times.
        with zipfile.ZipFile(root / "a.kuv") as z:
            archives.append([(i.filename, i.header_offset, i.compress_type, i.compress_size,
                              i.file_size, i.CRC, z.read(i)) for i in z.infolist()])
    assert archives[0][0][-1] == slow_data
    assert archives[1:] == [archives[0]] * (len(THREADS) - 1)


@pytest.mark.parametrize("sizes, workers", [
    # Lines per file, about 36 bytes each.
    ([0] * 200 + [2] * 200, False),
    ([100] * 40, False),  # 3.6 KB each, too little in all
    ([20] * 450, False),  # 340 KB in all, too little on average
    ([8000] * 3, True),  # 300 KB each: the first pays for them
    ([20] * 100 + [8000] * 2 + [20] * 50, True),  # from the first large one on
], ids=["tiny files", "few files", "many small files", "large files", "small then large"])
def test_the_default_count_starts_workers_only_when_they_pay(tmp_path, sizes, workers):
    """Without KUV_THREADS the main thread compresses the first entries
    itself and workers take over only once the entries deflated so far show
    that they pay; the last entry, standard input, is read by a worker or by
    the main thread accordingly.  The entries are those of one thread."""
    if os.sysconf("SC_NPROCESSORS_ONLN") < 2:
        pytest.skip("one processor: the default count is one thread")
    rng = random.Random(8)
    files = {f"f{i:03}.txt": lines(rng, n) for i, n in enumerate(sizes)}
    results = []
    for threads in ("1", None):
        root = tmp_path / f"threads{threads}"
        root.mkdir()
        for name, data in files.items():
            (root / name).write_bytes(data)
            os.utime(root / name, (time.time() + 86400, MTIME))
        proc = subprocess.Popen([BIN_DIR / "kuv", "-q", "a"] + sorted(files) + ["-"], cwd=root,
                                env=clean_env(KUV_THREADS=threads), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"from standard input\n")
            proc.stdin.flush()
            wait_until_reading_stdin(proc.pid)
            tasks = len(os.listdir(f"/proc/{proc.pid}/task"))
            out, err = proc.communicate(timeout=60)  # closes standard input
        finally:
            proc.kill()
            proc.wait()
        assert (proc.returncode, out, err) == (0, b"", b""), threads
        # Standard input's entry has the time of the run: all but the times.
        with zipfile.ZipFile(root / "a.kuv") as z:
            entries = [(i.filename, i.header_offset, i.compress_type, i.compress_size,
                        i.file_size, i.CRC, z.read(i)) for i in z.infolist()]
        results.append((tasks, entries))
    (one_tasks, one_entries), (default_tasks, default_entries) = results
    assert one_tasks == 1
    assert (default_tasks > 1) == workers, default_tasks
    assert default_entries == one_entries


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_a_signal_stops_a_worker_blocked_in_a_read(tmp_path, sig):
    """The worker compressing standard input waits for data that never comes;
    the signal still ends the run at once, with the usual clean-up."""
    root = tmp_path
    make_tree(root)
    proc = subprocess.Popen([BIN_DIR / "kuv", "-rq", "a", "t", "-"], cwd=root,
                            env=clean_env(KUV_THREADS="3"), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(b"some data, and then nothing\n")
    proc.stdin.flush()
    wait_until_reading_stdin(proc.pid)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 9, err
    assert err == b"\nkuv error: Interrupted (aborting)\n"
    assert sorted(os.listdir(root)) == ["t"]


def test_a_failure_of_the_run_stops_a_worker_blocked_in_a_read(tmp_path):
    """A worker waits in a read of standard input, which stays open and
    silent, when writing the entry before it fails (the archive's device is
    full): with no signal and no end of input the run still ends at once,
    as a one-thread run (which never gets to standard input) ends.  (The
    entry before is a regular file: FIFOs are never read.)"""
    data = random.Random(5).randbytes(300_000)  # several chunks, incompressible
    results = []
    for n in THREADS:
        root = tmp_path / f"threads{n}"
        root.mkdir()
        (root / "slow").write_bytes(data)
        with open("/dev/full", "wb") as full:
            proc = subprocess.Popen([BIN_DIR / "kuv", "-q", "-", "slow", "-"], cwd=root,
                                    env=clean_env(KUV_THREADS=str(n)), stdin=subprocess.PIPE,
                                    stdout=full, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(b"a little, and then nothing\n")
            proc.stdin.flush()
            code = proc.wait(timeout=60)
        finally:
            proc.kill()
            proc.wait()
        results.append((code, proc.stderr.read()))
        proc.stdin.close()
        proc.stderr.close()
    assert results[0][0] == 14, results[0]
    assert results[0][1].endswith(b"(write error on kuv file)\n")
    assert results[1:] == [results[0]] * (len(THREADS) - 1)


@pytest.mark.parametrize("value", ["1", "2", "64", "1000", "0", "-3", "two", ""])
def test_any_thread_setting_gives_the_same_archive(tmp_path, value):
    """KUV_THREADS outside 1-64, or not a number, falls back to the default."""
    root = tmp_path
    make_tree(root)
    fix_times(root)
    r1 = run_prog(BIN_DIR / "kuv", ["-rq", "one", "t"], root, env=clean_env(KUV_THREADS="1"))
    r2 = run_prog(BIN_DIR / "kuv", ["-rq", "other", "t"], root,
                  env=clean_env(KUV_THREADS=value))
    assert (r1.code, r1.out, r1.err) == (r2.code, r2.out, r2.err) == (0, b"", b"")
    assert (root / "one.kuv").read_bytes() == (root / "other.kuv").read_bytes()


def large_file(root):
    """A file of 5 MiB (text, noise and repeats): past the size from which
    one entry is parsed in pieces on the threads."""
    rng = random.Random(5)
    parts = []
    while sum(map(len, parts)) < 5 << 20:
        kind = rng.randrange(3)
        if kind == 0:
            parts.append(lines(rng, rng.randint(100, 3000)))
        elif kind == 1:
            parts.append(rng.randbytes(rng.randint(1000, 60000)))
        elif parts:
            parts.append(rng.choice(parts))
    path = root / "t" / "large.bin"
    path.write_bytes(b"".join(parts)[:5 << 20])
    os.utime(path, (time.time() + 86400, MTIME))


@pytest.mark.parametrize("args,env,code,message", [
    (["-r6", "a", "t"], None, 0, None),
    (["-rv9", "a", "t"], None, 0, None),       # a dot per slide of the window
    (["-r4", "-", "t"], None, 0, None),        # a pipe: data descriptors
    # A read that fails part way through the large file: its entry is left
    # out (a file), or what was read stays in the stream (a pipe).
    (["-r", "a", "t"], dict(ops="read", k=40, path="large.bin"), 18,
     b"could not read input file: t/large.bin"),
    (["-r", "-", "t"], dict(ops="read", k=40, path="large.bin"), 11,
     b"Input file read failure (was reading t/large.bin)"),
], ids=["level6", "verbose9", "pipe4", "read-fails", "read-fails-on-pipe"])
def test_a_large_file_parsed_in_pieces(tmp_path, shim, args, env, code, message):
    """A large file is parsed in pieces on the threads: the archive, every
    message (the dots of -v included) and the exit code are still those of
    one thread."""
    run_env = None
    if env is not None:
        run_env = fault(shim, env["ops"], env["k"], "EIO", env["path"])
    result = same_for_every_thread_count(tmp_path, args, prepare=(large_file,), env=run_env)
    assert result[0] == code, result[2]
    if message is not None:
        assert message in result[2]
    if code == 0 and args[-2] == "a":
        with zipfile.ZipFile(io.BytesIO(result[3])) as z:
            assert z.testzip() is None
            assert len(z.read("t/large.bin")) == 5 << 20
