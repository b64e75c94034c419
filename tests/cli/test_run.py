"""The run as a whole: appending in place and putting the archive back after a
failure, the archive's permission bits, the temporary directory, interrupts,
and the archive written to standard output."""
import io
import os
import signal
import stat
import struct
import subprocess
import time
import zipfile

import pytest

from conftest import clean_env


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def end_record_offset(data):
    return data.rfind(b"PK\x05\x06")


def central_offset(data):
    pos = end_record_offset(data)
    return struct.unpack_from("<I", data, pos + 16)[0]


def test_append_in_place_keeps_the_old_entries_where_they_are(kuv, work):
    write(work / "a.txt", "first file\n" * 50)
    assert kuv("a.kuv", "a.txt").code == 0
    before = (work / "a.kuv").read_bytes()
    write(work / "b.txt", "second file\n" * 50)
    r = kuv("-g", "a.kuv", "b.txt")
    assert r.code == 0, r
    after = (work / "a.kuv").read_bytes()
    # Everything in front of the old central directory is untouched.
    start = central_offset(before)
    assert after[:start] == before[:start]
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["a.txt", "b.txt"]
        assert z.testzip() is None
        assert z.read("b.txt") == (work / "b.txt").read_bytes()


def test_append_in_place_with_a_shorter_comment_leaves_no_stale_tail(kuv, work):
    write(work / "a.txt", "x\n")
    assert kuv("a.kuv", "a.txt").code == 0
    r = kuv("-z", "a.kuv", input=b"a long archive comment, longer than the next one\n.\n")
    assert r.code == 0, r
    r = kuv("-g", "-z", "a.kuv", input=b"short\n.\n")
    assert r.code == 0, r
    data = (work / "a.kuv").read_bytes()
    pos = end_record_offset(data)
    comment_length = struct.unpack_from("<H", data, pos + 20)[0]
    assert comment_length == 5
    assert len(data) == pos + 22 + comment_length
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.comment == b"short"


def test_g_with_a_deletion_falls_back_to_a_temporary_file(kuv, work):
    write(work / "a.txt", "aaa\n")
    write(work / "b.txt", "bbb\n")
    assert kuv("a.kuv", "a.txt", "b.txt").code == 0
    r = kuv("-g", "-d", "a.kuv", "a.txt")
    assert r.code == 0, r
    assert (r.stdout, r.stderr) == ("deleting: a.txt\n", "")
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["b.txt"]
        assert z.testzip() is None
        assert z.read("b.txt") == b"bbb\n"
    # The temporary file took the archive's place: nothing else is left.
    assert sorted(os.listdir(work)) == ["a.kuv", "a.txt", "b.txt"]


def big_random_file(path, size):
    # Incompressible data keeps the compressor busy long enough to interrupt.
    with open(path, "wb") as f:
        f.write(os.urandom(size))


@pytest.mark.parametrize("append", [False, True])
def test_interrupt_puts_everything_back(kuv_exe, work, append):
    write(work / "a.txt", "small\n" * 100)
    env = clean_env()
    assert subprocess.run([kuv_exe, "a.kuv", "a.txt"], cwd=work, env=env,
                          capture_output=True).returncode == 0
    before = (work / "a.kuv").read_bytes()
    big_random_file(work / "big.bin", 64 * 1024 * 1024)
    args = [kuv_exe, "-9"] + (["-g"] if append else []) + ["a.kuv", "big.bin"]
    proc = subprocess.Popen(args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Wait until the compression has started, then interrupt it.
    deadline = time.time() + 30
    while time.time() < deadline:
        if append:
            if (work / "a.kuv").stat().st_size > len(before) + 4096:
                break
        elif any(p.name.startswith("ku") and p.name != "a.kuv" for p in work.iterdir()):
            break
        time.sleep(0.01)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 9, err
    assert b"kuv error: Interrupted (aborting)" in err
    assert (work / "a.kuv").read_bytes() == before
    leftovers = [p.name for p in work.iterdir() if p.name not in ("a.kuv", "a.txt", "big.bin")]
    assert leftovers == []
    if append:
        assert b"attempting to restore a.kuv to its previous state" in err


def test_new_archive_keeps_old_permission_bits(kuv, work):
    write(work / "a.txt", "one\n")
    assert kuv("a.kuv", "a.txt").code == 0
    os.chmod(work / "a.kuv", 0o640)
    write(work / "b.txt", "two\n")
    assert kuv("a.kuv", "b.txt").code == 0
    assert stat.S_IMODE((work / "a.kuv").stat().st_mode) == 0o640


@pytest.fixture
def other_file_system(work):
    """A scratch directory on another file system than the working one."""
    import shutil
    import tempfile
    if os.stat("/dev/shm").st_dev == os.stat(work).st_dev:
        pytest.fail("/dev/shm is on the same file system as the tests")
    tdir = tempfile.mkdtemp(dir="/dev/shm")
    yield tdir
    shutil.rmtree(tdir, ignore_errors=True)


@pytest.mark.parametrize("old_mode,umask,mode", [
    (0o604, 0o022, 0o604),  # an existing archive keeps its own bits
    (0o600, 0o000, 0o600),
    (None, 0o027, 0o640),   # a new one gets the usual mode
    (None, 0o002, 0o664),
])
def test_archive_mode_after_a_replace_across_file_systems(kuv, work, other_file_system,
                                                          old_mode, umask, mode):
    """With -b on another file system the new archive is copied across into
    a file of its own beside the old one: that file gets the mode the
    archive has (or a new archive's), not the copy's private one."""
    write(work / "a.txt", "one\n")
    if old_mode is not None:
        assert kuv("a.kuv", "a.txt").code == 0
        os.chmod(work / "a.kuv", old_mode)
    write(work / "b.txt", "two\n")
    old = os.umask(umask)
    try:
        r = kuv("-b", other_file_system, "a.kuv", "b.txt")
    finally:
        os.umask(old)
    assert r.code == 0, r
    assert stat.S_IMODE((work / "a.kuv").stat().st_mode) == mode
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == (["a.txt", "b.txt"] if old_mode is not None else ["b.txt"])
    assert os.listdir(other_file_system) == []
    assert sorted(os.listdir(work)) == ["a.kuv", "a.txt", "b.txt"]


@pytest.mark.parametrize("use_b", [False, True])
def test_new_archive_gets_default_permissions(kuv, work, use_b):
    write(work / "a.txt", "one\n")
    (work / "tmp").mkdir()
    old = os.umask(0o027)
    try:
        args = (["-b", "tmp"] if use_b else []) + ["a.kuv", "a.txt"]
        assert kuv(*args).code == 0
    finally:
        os.umask(old)
    assert stat.S_IMODE((work / "a.kuv").stat().st_mode) == 0o640
    assert list((work / "tmp").iterdir()) == []


def test_missing_temporary_directory_is_a_temporary_file_failure(kuv, work):
    write(work / "a.txt", "one\n")
    r = kuv("-b", "no/such/dir", "a.kuv", "a.txt")
    assert r.code == 10, r
    assert "kuv I/O error: No such file or directory" in r.stderr
    assert "kuv error: Temporary file failure (no/such/dir)" in r.stderr
    assert not (work / "a.kuv").exists()


def test_archive_on_standard_output_seekable_only_as_a_plain_file(kuv_exe, work):
    write(work / "a.txt", "some text that compresses, some text that compresses\n" * 20)
    env = clean_env()
    # A regular file at offset 0: headers are rewritten, no data descriptors.
    with open(work / "plain.kuv", "wb") as out:
        assert subprocess.run([kuv_exe, "-", "a.txt"], cwd=work, env=env, stdout=out,
                              stderr=subprocess.PIPE).returncode == 0
    # The same file opened for appending: it cannot seek back.
    write(work / "appended.kuv", b"")
    with open(work / "appended.kuv", "ab") as out:
        assert subprocess.run([kuv_exe, "-", "a.txt"], cwd=work, env=env, stdout=out,
                              stderr=subprocess.PIPE).returncode == 0
    for name, descriptor in (("plain.kuv", False), ("appended.kuv", True)):
        with zipfile.ZipFile(work / name) as z:
            info = z.getinfo("a.txt")
            assert bool(info.flag_bits & 8) == descriptor, name
            assert z.read("a.txt") == (work / "a.txt").read_bytes()


def test_archive_on_standard_output_cuts_an_existing_file(kuv_exe, work):
    """Standard output opened on a longer file without truncating it: the
    old bytes behind the new archive must not make another archive."""
    write(work / "big.txt", os.urandom(50000))
    write(work / "small.txt", "small\n")
    env = clean_env()
    assert subprocess.run([kuv_exe, "-q", "-0", "old.kuv", "big.txt"], cwd=work,
                          env=env).returncode == 0
    with open(work / "old.kuv", "r+b") as out:
        assert subprocess.run([kuv_exe, "-q", "-", "small.txt"], cwd=work, env=env, stdout=out,
                              stderr=subprocess.PIPE).returncode == 0
    data = (work / "old.kuv").read_bytes()
    assert len(data) == end_record_offset(data) + 22
    with zipfile.ZipFile(work / "old.kuv") as z:
        assert z.namelist() == ["small.txt"]
        assert z.read("small.txt") == b"small\n"


def test_fatal_error_on_standard_output_deletes_no_file(kuv_exe, work):
    # -0 on data from a pipe written to a pipe cannot be done; the run stops,
    # and nothing on disk is touched by the clean-up.
    write(work / "keep.txt", "keep\n")
    env = clean_env()
    proc = subprocess.run(f"cat keep.txt | {kuv_exe} -0 - - | cat > out.bin", shell=True,
                          cwd=work, env=env, capture_output=True)
    assert b"kuv -0 not supported for I/O on pipes or devices" in proc.stderr
    assert (work / "keep.txt").read_bytes() == b"keep\n"
    assert sorted(p.name for p in work.iterdir()) == ["keep.txt", "out.bin"]


def test_missing_archive_warns_for_delete(kuv, work):
    r = kuv("-d", "none.kuv", "x")
    assert "\tkuv warning: none.kuv not found or empty" in r.stderr
    assert r.code == 12, r
    assert not (work / "none.kuv").exists()


# Stand-ins for fsync and ftruncate that send the program SIGTERM from inside
# the call.  SIGNAL_AT lists the calls, e.g. ",fsync1,ftruncate2,": the first
# fsync, the second ftruncate; "fsyncdir" is the first fsync of a directory
# (after the new archive was renamed into place).
SIGNAL_AT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

static void signal_if_listed(const char* call) {
    const char* list = getenv("SIGNAL_AT");
    char token[64];
    snprintf(token, sizeof token, ",%s,", call);
    if (list && strstr(list, token)) raise(SIGTERM);
}

int fsync(int fd) {
    static int (*real)(int);
    static int calls, directories;
    char call[32];
    struct stat st;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    snprintf(call, sizeof call, "fsync%d", ++calls);
    signal_if_listed(call);
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ++directories == 1) {
        signal_if_listed("fsyncdir");
    }
    return real(fd);
}

int ftruncate(int fd, off_t length) {
    static int (*real)(int, off_t);
    static int calls;
    char call[32];
    if (!real) real = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate");
    snprintf(call, sizeof call, "ftruncate%d", ++calls);
    signal_if_listed(call);
    return real(fd, length);
}
"""


@pytest.fixture(scope="module")
def signal_shim(tmp_path_factory):
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SIGNAL_AT)
    lib = d / "shim.so"
    p = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(d / "shim.c"), "-ldl"],
                       capture_output=True)
    if p.returncode != 0:
        pytest.fail("no C compiler for the signalling stand-ins (scripts/bootstrap installs "
                    "one): " + p.stderr.decode())
    return lib


def shim_env(lib, calls):
    return {"LD_PRELOAD": str(lib), "SIGNAL_AT": "," + ",".join(calls) + ",",
            "ASAN_OPTIONS": "verify_asan_link_order=0"}


@pytest.mark.parametrize("options,calls,replaced", [
    ([], ["fsync1"], False),
    (["-g"], ["fsync1"], False),
    (["-m"], ["fsync1"], False),
    # The signal comes after the new archive is in place: it stays, but the
    # moved file is not deleted.
    (["-m"], ["fsyncdir"], True),
    # A second signal while an archive appended to is put back (its first
    # ftruncate cut the appended archive, the second cuts the restored one)
    # does not stop the restore half way.
    (["-g"], ["fsync1", "ftruncate2"], False),
])
def test_interrupt_while_the_archive_is_closed(kuv, work, signal_shim, options, calls,
                                               replaced):
    write(work / "a.txt", "one\n")
    assert kuv("a.kuv", "a.txt").code == 0
    before = (work / "a.kuv").read_bytes()
    write(work / "b.txt", "two\n")
    env = shim_env(signal_shim, calls)
    r = kuv("-q", *options, "a.kuv", "b.txt", env=env)
    assert r.code == 9, r
    assert r.stderr.startswith("\nkuv error: Interrupted (aborting)\n")
    assert (work / "b.txt").exists()
    if replaced:
        with zipfile.ZipFile(work / "a.kuv") as z:
            assert z.namelist() == ["a.txt", "b.txt"]
    else:
        assert (work / "a.kuv").read_bytes() == before
    assert sorted(p.name for p in work.iterdir()) == ["a.kuv", "a.txt", "b.txt"]


@pytest.mark.parametrize("use_b", [False, True])
def test_symbolic_link_to_a_missing_archive_creates_its_target(kuv, work, use_b):
    write(work / "a.txt", "one\n")
    (work / "store").mkdir()
    (work / "tmp").mkdir()
    os.symlink("store/target.kuv", work / "link.kuv")
    args = (["-b", "tmp"] if use_b else []) + ["link.kuv", "a.txt"]
    r = kuv(*args)
    assert r.code == 0, r
    assert (work / "link.kuv").is_symlink()
    assert os.readlink(work / "link.kuv") == "store/target.kuv"
    with zipfile.ZipFile(work / "store" / "target.kuv") as z:
        assert z.namelist() == ["a.txt"]
    assert list((work / "tmp").iterdir()) == []
    # The next run updates the same target through the link.
    write(work / "b.txt", "two\n")
    assert kuv("link.kuv", "b.txt").code == 0
    assert (work / "link.kuv").is_symlink()
    with zipfile.ZipFile(work / "store" / "target.kuv") as z:
        assert z.namelist() == ["a.txt", "b.txt"]


def test_interrupt_while_opening_a_fifo_archive(kuv_exe, work):
    # Opening a FIFO blocks until a writer comes; an interrupt there ends the
    # run as an interrupt, not as a read failure.
    os.mkfifo(work / "p.kuv")
    write(work / "a.txt", "one\n")
    proc = subprocess.Popen([kuv_exe, "p.kuv", "a.txt"], cwd=work, env=clean_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    wait_for(lambda: blocked_in_open(proc.pid), "blocked opening the FIFO")
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 9, err
    assert b"kuv error: Interrupted (aborting)" in err


def sleeping_calls(pid):
    """The system call (number and arguments, as /proc words) of each thread
    of `pid` that sleeps in one."""
    calls = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                words = f.read().split()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if words and state == "S":
            calls.append(words)
    return calls


def blocked_in_open(pid):
    """True when a thread of `pid` sleeps in openat() (257 on x86-64, 56 on
    arm64): the FIFO archive waits there for a writer."""
    return any(words[0] in ("257", "56") for words in sleeping_calls(pid))


def reading_from(pid, path):
    """True when a thread of `pid` sleeps in read() on a descriptor of `path`."""
    fds = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                fds.add(int(fd))
        except OSError:
            pass
    # read is 0 on x86-64, 63 on arm64; the descriptor is the first argument.
    return any(len(words) > 1 and words[0] in ("0", "63") and int(words[1], 16) in fds
               for words in sleeping_calls(pid))


def sigint_pending(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    bit = 1 << (signal.SIGINT - 1)
    return bool((int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)) & bit)


def wait_for(condition, what):
    for _ in range(6000):
        if condition():
            return
        time.sleep(0.01)
    pytest.fail(f"never {what}")


@pytest.mark.parametrize("sent", [0, 60], ids=["nothing-sent", "part-sent"])
def test_interrupt_while_full_repair_reads_a_fifo_archive(kuv_exe, work, sent):
    """-FF reads a FIFO that a writer holds open, with nothing or part of an
    archive sent: ^C there ends the run as an interrupt (exit 9), at once,
    and the FIFO is left as it was, with nothing beside it."""
    fifo = work / "p.kuv"
    os.mkfifo(fifo)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("a.txt", b"one\n" * 50)
    archive = buffer.getvalue()
    proc = subprocess.Popen([kuv_exe, "-FF", "p.kuv"], cwd=work, env=clean_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    writer = None
    try:
        writer = open(fifo, "wb")  # opens once kuv has the FIFO open
        writer.write(archive[:sent])
        writer.flush()
        wait_for(lambda: reading_from(proc.pid, fifo), "read from the FIFO")
        proc.send_signal(signal.SIGINT)
        # Either the run ends, or (the fault) it takes the interrupt for a
        # call to make again and reads on.
        wait_for(lambda: proc.poll() is not None
                 or (not sigint_pending(proc.pid) and reading_from(proc.pid, fifo)),
                 "ended nor read on")
        ignored = proc.poll() is None
    finally:
        if writer is not None:
            writer.close()
        out, err = proc.communicate(timeout=60)
    assert not ignored, ("the interrupt was ignored", proc.returncode, err)
    assert proc.returncode == 9, err
    assert err.endswith(b"kuv error: Interrupted (aborting)\n"), err
    assert b"read failure" not in err
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert os.listdir(work) == ["p.kuv"]


def test_move_deletes_only_regular_files(kuv, work):
    # A FIFO is never stored, so -m never deletes it; the run fails, as for a
    # named file it could not read.
    os.mkfifo(work / "pipe")
    write(work / "a.txt", "one\n")
    r = kuv("-m", "a.kuv", "pipe", "a.txt")
    assert r.code == 18, r
    assert "\tkuv warning: not a regular file, left out: pipe" in r.stderr
    assert stat.S_ISFIFO(os.lstat(work / "pipe").st_mode)
    assert not (work / "a.txt").exists()
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["a.txt"]
