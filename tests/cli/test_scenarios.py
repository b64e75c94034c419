"""End-to-end scenarios of everyday use, run on both builds and checked with
readers written by others (Python's zipfile, 7-Zip, bsdtar): a backup kept up
to date over several runs, pipelines, line-end conversion, repairs of damaged
downloads, awkward names, local times around daylight-saving changes, and
failures that must leave the old archive as it was."""
import calendar
import hashlib
import io
import os
import random
import shutil
import signal
import struct
import subprocess
import time
import zipfile

import pytest

from conftest import clean_env, other_readers_accept, required_tool
from process_wait import wait_until_reading_stdin


def tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def disk_tree(root):
    """Every regular file below root by its '/' name relative to root's parent."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            found[os.path.relpath(p, root.parent)] = open(p, "rb").read()
    return found


def contents(archive):
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist() if not i.filename.endswith("/")}


def independent_checks(archive):
    """zipfile -t, 7z t and bsdtar all accept the archive."""
    other_readers_accept(archive)


def text_bytes(rng, lines):
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(1, 8)))
             for _ in range(300)]
    return b"".join(b" ".join(rng.choice(words) for _ in range(rng.randint(0, 12))) + b"\n"
                    for _ in range(lines))


def mixed_bytes(size, seed):
    """Text with incompressible stretches: matches far back, stored and
    compressed blocks, and many slides of the 64 KB window."""
    rng = random.Random(seed)
    out = bytearray()
    base = text_bytes(rng, 2000)
    while len(out) < size:
        if rng.random() < 0.15:
            out += rng.randbytes(rng.randint(1, 40000))
        else:
            start = rng.randrange(len(base))
            out += base[start:start + rng.randint(100, 30000)]
    return bytes(out[:size])


# --- A daily backup -------------------------------------------------------


def test_daily_backup_cycle(kuv, work):
    rng = random.Random(7)
    project = work / "project"
    tree(project, {f"src/f{i}.c": text_bytes(rng, 20 * i) for i in range(1, 25)})
    tree(project, {"tmp/x.o": b"\0obj" * 100, "with space/it's \"q\".txt": b"q\n",
                   "docs/notes.txt": text_bytes(rng, 50)})
    r = kuv("-r", "backup", "project")
    assert r.code == 0, r
    independent_checks(work / "backup.kuv")
    assert contents(work / "backup.kuv") == disk_tree(project)

    r = kuv("-qz", "backup", input=b"daily backup\nof project\n")
    assert r.code == 0, r

    # A day of work: one file edited, one deleted, one new.
    old = os.stat(project / "src/f1.c").st_mtime
    (project / "src/f1.c").write_bytes(b"changed\n" * 50)
    os.utime(project / "src/f1.c", (old + 10, old + 10))
    (project / "src/f2.c").unlink()
    (project / "src/new.c").write_bytes(b"new\n")
    r = kuv("-ur", "backup", "project")
    assert r.code == 0, r
    assert "updating: project/src/f1.c" in r.stdout
    assert "  adding: project/src/new.c" in r.stdout
    assert "f3.c" not in r.stdout
    r = kuv("-fr", "backup", "project")
    assert r.code == 12, r
    r = kuv("-d", "backup", "project/tmp/*")
    assert r.code == 0, r
    # The file is gone: its name matches nothing, so there is nothing to do.
    r = kuv("-g", "backup", "project/src/f2.c")
    assert r.code == 12, r
    assert "\tkuv warning: name not matched: project/src/f2.c\n" in r.stderr

    got = contents(work / "backup.kuv")
    expected = disk_tree(project)
    del expected["project/tmp/x.o"]
    assert "project/src/f2.c" in got   # -u keeps entries of deleted files
    del got["project/src/f2.c"]
    assert got == expected
    with zipfile.ZipFile(work / "backup.kuv") as z:
        assert z.comment == b"daily backup\r\nof project"
        assert not any(n.startswith("project/tmp") for n in z.namelist())

    r = kuv("-oT", "backup")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "backup.kuv") as z:
        newest = max(calendar.timegm(i.date_time + (0, 0, -1)) for i in z.infolist())
        assert z.comment == b"daily backup\r\nof project"
    assert abs(os.stat(work / "backup.kuv").st_mtime - newest) <= 2
    independent_checks(work / "backup.kuv")


def test_move_then_append_keeps_everything(kuv, work):
    rng = random.Random(3)
    tree(work / "in", {f"d{i % 3}/f{i}.txt": text_bytes(rng, i + 1) for i in range(30)})
    expected = disk_tree(work / "in")
    r = kuv("-mr", "arch", "in")
    assert r.code == 0, r
    assert not (work / "in").exists()
    (work / "late.txt").write_bytes(b"late\n")
    r = kuv("-g", "arch", "late.txt")
    assert r.code == 0, r
    expected["late.txt"] = b"late\n"
    assert contents(work / "arch.kuv") == expected
    independent_checks(work / "arch.kuv")


def test_thousands_of_entries_grow_and_shrink(kuv, work):
    tree(work / "many", {f"d{i % 10}/f{i}.txt": b"%d\n" % i for i in range(5000)})
    r = kuv("-qr", "m", "many")
    assert r.code == 0, r
    assert contents(work / "m.kuv") == disk_tree(work / "many")
    r = kuv("-q", "-d", "m", "many/d3/*")
    assert r.code == 0, r
    got = contents(work / "m.kuv")
    assert len(got) == 4500
    assert not any(n.startswith("many/d3/") for n in got)
    independent_checks(work / "m.kuv")


@pytest.mark.parametrize("level", ["-1", "-6", "-9"])
def test_large_file_inflates_at_every_level(kuv, work, level):
    data = mixed_bytes(6 * 1024 * 1024 + 12345, seed=int(level[1:]))
    (work / "big.bin").write_bytes(data)
    r = kuv("-q" + level[1:], "big", "big.bin")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "big.kuv") as z:
        info = z.getinfo("big.bin")
        assert info.compress_type == zipfile.ZIP_DEFLATED
        assert info.compress_size < len(data)
        assert hashlib.sha256(z.read(info)).digest() == hashlib.sha256(data).digest()
    independent_checks(work / "big.kuv")


# --- Pipelines ------------------------------------------------------------


def test_pipelines(kuv, work):
    rng = random.Random(11)
    tree(work / "dir", {"a.c": text_bytes(rng, 3000), "sub/b.c": b"int b;\n",
                        "sub/c.h": b"#define C\n"})
    tar = subprocess.run(["tar", "cf", "-", "dir"], cwd=work, capture_output=True).stdout
    # tar cf - dir | kuv > out.kuv
    r = kuv(input=tar)
    assert r.code == 0, r
    (work / "out.kuv").write_bytes(r.out)
    assert contents(work / "out.kuv") == {"-": tar}
    independent_checks(work / "out.kuv")
    # kuv -r - dir | bsdtar -tf -
    r = kuv("-r", "-", "dir")
    assert r.code == 0, r
    assert "adding" not in r.stdout
    t = subprocess.run([required_tool("bsdtar"), "-tf", "-"], input=r.out, capture_output=True)
    assert t.returncode == 0, t
    assert sorted(t.stdout.decode().split()) == ["dir/", "dir/a.c", "dir/sub/",
                                               "dir/sub/b.c", "dir/sub/c.h"]
    (work / "r.kuv").write_bytes(r.out)
    assert contents(work / "r.kuv") == disk_tree(work / "dir")
    # find dir -name '*.c' | kuv -@ src
    names = subprocess.run(["find", "dir", "-name", "*.c"], cwd=work,
                           capture_output=True).stdout
    r = kuv("-@", "src", input=names)
    assert r.code == 0, r
    assert sorted(contents(work / "src.kuv")) == ["dir/a.c", "dir/sub/b.c"]


@pytest.mark.parametrize("option", ["-l", "-ll"])
@pytest.mark.parametrize("text", [
    b"unix\nlines\n\nend\n",
    b"dos\r\nlines\r\n\r\nend\r\n",
    b"a\r\nb\nc\r\r\nd\r",
    b"x" * 70000 + b"\n" + b"y" * 65534 + b"\r\n" + b"\n" * 70000,
], ids=["unix", "dos", "mixed", "long"])
def test_line_end_conversion_round_trip(kuv, work, option, text):
    if option == "-l":
        expected = text.replace(b"\n", b"\r\n")
    else:
        expected = text.replace(b"\r\n", b"\n")
    (work / "t.txt").write_bytes(text)
    r = kuv("-q" + option[1:], "file", "t.txt")
    assert r.code == 0, r
    assert contents(work / "file.kuv") == {"t.txt": expected}
    r = kuv("-q" + option[1:], input=text)
    assert r.code == 0, r
    (work / "pipe.kuv").write_bytes(r.out)
    assert contents(work / "pipe.kuv") == {"-": expected}
    independent_checks(work / "pipe.kuv")


# --- Repairs ---------------------------------------------------------------


def damaged_backup(kuv, work):
    rng = random.Random(5)
    tree(work / "p", {f"f{i:02}": mixed_bytes(1000 * i, i) for i in range(1, 30)})
    r = kuv("-qr", "good", "p")
    assert r.code == 0, r
    return (work / "good.kuv").read_bytes(), rng


@pytest.mark.parametrize("cut", [1, 10, 22, 30, 400])
@pytest.mark.parametrize("fix", ["-F", "-FF"])
def test_repair_of_download_cut_in_the_central_directory(kuv, work, cut, fix):
    good, _ = damaged_backup(kuv, work)
    (work / "bad.kuv").write_bytes(good[:-cut])
    r = kuv("-q" + fix[1:], "bad")
    assert r.code == 0, r
    assert contents(work / "bad.kuv") == disk_tree(work / "p")
    r = kuv("-T", "bad")
    assert r.code == 0, r
    independent_checks(work / "bad.kuv")


@pytest.mark.parametrize("fraction", [0.3, 0.5, 0.9])
def test_repair_of_download_cut_in_the_data(kuv, work, fraction):
    good, _ = damaged_backup(kuv, work)
    cut = good[:int(len(good) * fraction)]
    (work / "bad.kuv").write_bytes(cut)
    # Without a central directory -F gives up and leaves the file alone.
    r = kuv("-qF", "bad")
    assert r.code == 2, r
    assert (work / "bad.kuv").read_bytes() == cut
    # -FF salvages every complete entry and what inflates of the one cut
    # off, says so, and ends with the code that tells of lost data.
    r = kuv("-FF", "bad")
    assert r.code == 3, r
    cut_short = [line.rsplit(": ", 1)[1] for line in r.stderr.splitlines()
                 if "cut short" in line]
    assert len(cut_short) <= 1, r
    with zipfile.ZipFile(work / "bad.kuv") as z:
        infos = [i for i in z.infolist() if not i.filename.endswith("/")]
        for info in infos:
            original = (work / "p" / info.filename[2:]).read_bytes()
            if info.filename in cut_short:
                assert original.startswith(z.read(info)) and info.file_size < len(original)
            else:
                assert z.read(info) == original
    assert len(infos) >= 2
    r = kuv("-T", "bad")
    assert r.code == 0, r
    independent_checks(work / "bad.kuv")


@pytest.mark.parametrize("cut", [0, 5, 60])
def test_full_repair_keeps_archives_stored_inside(kuv, work, cut):
    """A backup that holds other archives: their bytes reach the outer
    archive unchanged (incompressible data goes out in stored blocks), local
    headers included.  -FF must follow each entry's recorded size instead of
    cutting it at the first signature inside its data."""
    (work / "p").mkdir()
    (work / "p" / "r").write_bytes(os.urandom(100000))
    r = kuv("-q0", "p/inner.zip", "p/r")
    assert r.code == 0, r
    shutil.copy(work / "p" / "inner.zip", work / "p" / "copy.zip")
    (work / "p" / "z.txt").write_bytes(b"hello\n")
    with zipfile.ZipFile(work / "p" / "inner.jar", "w", zipfile.ZIP_STORED) as z:
        z.writestr("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\n")
        z.writestr("a/B.class", os.urandom(3000))
    for level in ("-0", "-6"):
        r = kuv("-qr" + level[1:], "o", "p")
        assert r.code == 0, r
        whole = (work / "o.kuv").read_bytes()
        (work / "t.kuv").write_bytes(whole[:len(whole) - cut])
        r = kuv("-qFF", "t")
        assert r.code == 0, r
        assert "compressed size" not in r.stdout
        assert contents(work / "t.kuv") == disk_tree(work / "p")
        r = kuv("-T", "t")
        assert r.code == 0, r
        independent_checks(work / "t.kuv")
        (work / "o.kuv").unlink()


@pytest.mark.parametrize("fix", ["-F", "-FF"])
def test_repair_of_piped_archive_holding_a_piped_archive(kuv, work, fix):
    """Both archives were written to a pipe, so every entry ends in a data
    descriptor, and the inner archive's descriptors sit inside the outer
    one's data: the repair must go on to the descriptor that records the
    distance walked instead of giving up at the first one it meets."""
    (work / "p").mkdir()
    (work / "p" / "r").write_bytes(os.urandom(50000))
    r = kuv("-q", "-", "p/r")
    assert r.code == 0, r
    (work / "p" / "inner.zip").write_bytes(r.out)
    (work / "p" / "z.txt").write_bytes(b"hello\n")
    r = kuv("-qr", "-", "p")
    assert r.code == 0, r
    with zipfile.ZipFile(io.BytesIO(r.out)) as z:
        assert all(i.flag_bits & 8 for i in z.infolist())
    (work / "o.kuv").write_bytes(r.out)
    r = kuv("-q" + fix[1:], "o")
    assert r.code == 0, r
    assert contents(work / "o.kuv") == disk_tree(work / "p")
    r = kuv("-T", "o")
    assert r.code == 0, r
    independent_checks(work / "o.kuv")


# --- Names ----------------------------------------------------------------


def test_awkward_names_round_trip(kuv, work):
    names = ["with space/it's \"quoted\".txt", "ünïcödé/файл.txt", "a&b;c$(d)/`e`",
             "/".join(f"component_{i:02}" for i in range(40)) + "/deep.txt"]
    tree(work / "n", {name: name.encode() for name in names})
    r = kuv("-qr", "names", "n")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "names.kuv") as z:
        stored = {i.filename.encode("cp437").decode("utf-8") if not i.flag_bits & 0x800
                  else i.filename: z.read(i) for i in z.infolist()
                  if not i.filename.endswith("/")}
        assert z.testzip() is None
    assert stored == {"n/" + name: name.encode() for name in names}
    r = kuv("-T", "names")
    assert r.code == 0, r
    # Deleting by the exact long name.
    r = kuv("-qd", "names", "n/" + names[3])
    assert r.code == 0, r
    assert len(contents(work / "names.kuv")) == 3


@pytest.mark.parametrize("option, names", [
    ("-j", ["a/x.txt", "b/x.txt"]),
    ("-k", ["a/VeryLongName.text", "a/VeryLongName2.text"]),
], ids=["junked", "short"])
def test_names_that_collide_are_refused_and_the_archive_kept(kuv, work, option, names):
    tree(work, {names[0]: b"1", names[1]: b"2", "c/y.txt": b"3"})
    r = kuv("-q", "arch", "c/y.txt")
    assert r.code == 0, r
    before = (work / "arch.kuv").read_bytes()
    r = kuv("-qr" + option[1:], "arch", *sorted({"a", names[1][0]}))
    assert r.code == 16, r
    assert "cannot repeat names" in r.stderr
    assert (work / "arch.kuv").read_bytes() == before
    assert sorted(p.name for p in work.iterdir()) == sorted({"a", "arch.kuv", "c", names[1][0]})


def test_case_twins_are_two_entries(kuv, work):
    (work / "README").write_bytes(b"upper\n")
    (work / "readme").write_bytes(b"lower\n")
    r = kuv("-q", "c", "README")
    assert r.code == 0, r
    r = kuv("c", "readme")
    assert r.code == 0, r
    assert r.stdout.startswith("  adding: readme")
    assert contents(work / "c.kuv") == {"README": b"upper\n", "readme": b"lower\n"}
    (work / "README").write_bytes(b"upper again\n")
    r = kuv("c", "README")
    assert r.code == 0, r
    assert r.stdout.startswith("updating: README")
    assert contents(work / "c.kuv") == {"README": b"upper again\n", "readme": b"lower\n"}


@pytest.mark.parametrize("env_opts, args, expected", [
    (None, ["-R", "r", "*.c"], ["src/a.c", "src/sub/b.c", "top.c"]),
    ("-r", ["x", ".", "-x", "*.o", "src/sub/*"], ["src/a.c", "top.c"]),
    (None, ["-r", "i", ".", "-i", "*.h", "*.o"], ["obj/a.o", "src/sub/c.h"]),
    ("-j9", ["-r", "k", "src"], ["a.c", "b.c", "c.h"]),
    ("-D", ["-r", "x", "src", "-x", "*.h"], ["src/a.c", "src/sub/b.c"]),
], ids=["R", "env-r-x", "i", "env-j", "env-D-x"])
def test_selection_with_defaults_from_the_environment(kuv, work, env_opts, args, expected):
    tree(work, {"src/a.c": b"1", "src/sub/b.c": b"2", "src/sub/c.h": b"3",
                "obj/a.o": b"4", "top.c": b"5"})
    env = {"KUVOPT": env_opts} if env_opts else None
    r = kuv("-q", *args, env=env)
    assert r.code == 0, r
    archive = work / (args[1] if args[0].startswith("-") else args[0])
    got = sorted(n for n in contents(str(archive) + ".kuv"))
    assert got == expected


# --- Times in a zone with daylight saving --------------------------------


@pytest.mark.parametrize("utc", [
    (2024, 3, 31, 0, 59, 58), (2024, 3, 31, 1, 0, 0), (2024, 3, 31, 0, 59, 59),
    (2024, 10, 27, 0, 30, 0), (2024, 10, 27, 1, 30, 0), (2024, 7, 1, 12, 0, 3),
    (2037, 12, 31, 23, 59, 58),
])
def test_times_in_berlin(kuv, work, utc):
    moment = calendar.timegm(utc)
    (work / "f").write_bytes(b"x")
    os.utime(work / "f", (moment, moment))
    env = {"TZ": "Europe/Berlin"}
    r = kuv("-q", "t", "f", env=env)
    assert r.code == 0, r
    with zipfile.ZipFile(work / "t.kuv") as z:
        info = z.getinfo("f")
    extra = info.extra
    unix = None
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == 0x5455:
            unix = struct.unpack("<i", extra[5:9])[0]
        extra = extra[4 + size:]
    assert unix == moment
    # The MS-DOS time is Berlin's wall clock, odd seconds rounded up.
    os.environ["TZ"], saved = "Europe/Berlin", os.environ.get("TZ")
    time.tzset()
    try:
        wall = time.localtime(moment + (moment & 1))
        # Without the zone data (Debian's tzdata) the C library reads the
        # zone as UTC, and kuv would agree with this test for the wrong reason.
        assert wall.tm_gmtoff in (3600, 7200), "no zone data for Europe/Berlin: install tzdata"
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()
    assert info.date_time == tuple(wall[:6])
    # An update in the same zone finds the entry current.
    r = kuv("-u", "t", "f", env=env)
    assert r.code == 12, r


# --- Failures leave the old archive as it was -----------------------------


def old_archive(kuv, work):
    rng = random.Random(9)
    tree(work / "d", {f"f{i}": text_bytes(rng, 30) for i in range(40)})
    r = kuv("-qr", "a", "d")
    assert r.code == 0, r
    return (work / "a.kuv").read_bytes()


def leftovers(work, keep):
    return sorted(p.name for p in work.iterdir() if p.name not in keep)


def waiting_on_entry_data(kuv_exe, work, args):
    """a.kuv made from the tree d/, then a run with `args` started and left
    waiting for more of the entry '-', half of which it has compressed.
    Returns the run and the archive's bytes before it."""
    rng = random.Random(9)
    tree(work / "d", {f"f{i}": text_bytes(rng, 30) for i in range(40)})
    r = subprocess.run([kuv_exe, "-qr", "a", "d"], cwd=work, env=clean_env(),
                       capture_output=True)
    assert r.returncode == 0, r
    before = (work / "a.kuv").read_bytes()
    proc = subprocess.Popen([kuv_exe, "-q"] + args, cwd=work, env=clean_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    proc.stdin.write(os.urandom(300000))
    proc.stdin.flush()
    wait_until_reading_stdin(proc.pid)
    return proc, before


@pytest.mark.parametrize("args", [
    ["-r", "a", "d", "-"], ["-gr", "a", "-"], ["-m", "a", "d/f1", "-"],
    ["-u", "a", "-"], ["-T", "a", "d/f2", "-"],
], ids=["replace", "append", "move", "update", "test"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_interrupt_while_entry_data_arrives(kuv_exe, work, args, sig):
    """The run is stopped while it waits for the data of the entry '-',
    half of which has already been compressed into the new archive."""
    proc, before = waiting_on_entry_data(kuv_exe, work, args)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 9, err
    assert (work / "a.kuv").read_bytes() == before
    assert leftovers(work, ("a.kuv", "d")) == []
    assert len(list((work / "d").iterdir())) == 40


@pytest.mark.parametrize("temp_dir", [False, True], ids=["beside", "b-dir"])
def test_a_second_signal_takes_the_temporary_archive_along(kuv_exe, work, temp_dir):
    """Two signals at once: the second ends the run before the first is
    acted on, and the half-written temporary archive goes with it, in the
    archive's directory or in the -b directory."""
    (work / "t").mkdir()
    args = (["-b", "t"] if temp_dir else []) + ["-r", "a", "d", "-"]
    proc, before = waiting_on_entry_data(kuv_exe, work, args)
    os.kill(proc.pid, signal.SIGINT)
    os.kill(proc.pid, signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 9, err
    assert (work / "a.kuv").read_bytes() == before
    assert leftovers(work, ("a.kuv", "d", "t")) == []
    assert list((work / "t").iterdir()) == []


def test_archive_on_a_full_device(kuv, work):
    """Standard output on a full device.  Output larger than the stream's
    buffer meets the error while entries are written (14); a small archive
    is held in the buffer until the output is closed, which is a temporary
    file failure on '-' (10)."""
    old_archive(kuv, work)
    # Random bytes past the stream's buffer (256 KiB) make the tree's archive
    # the large one.
    (work / "d" / "big").write_bytes(random.Random(3).randbytes(700000))
    for args, code, message in (
            (["-r", "-", "d"], 14, "Output file write failure (write error on kuv file)"),
            (["-", "d/f1"], 10, "Temporary file failure (-)")):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([kuv.exe, "-q"] + args, cwd=work, env=clean_env(),
                                  stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        assert proc.returncode == code, (args, proc)
        assert proc.stderr.decode() == ("kuv I/O error: No space left on device\n\n"
                                        f"kuv error: {message}\n"), args


@pytest.mark.parametrize("append", [False, True])
def test_full_disk_keeps_the_old_archive(kuv_exe, small_disk, append):
    (small_disk / "r1").write_bytes(os.urandom(300000))
    env = clean_env()
    run = lambda *a: subprocess.run([kuv_exe, "-q"] + list(a), cwd=small_disk, env=env,
                                    capture_output=True)
    assert run("a", "r1").returncode == 0
    before = (small_disk / "a.kuv").read_bytes()
    (small_disk.parent / "r2").write_bytes(os.urandom(600000))
    r = run(*(["-g"] if append else []), "a", "../r2")
    assert r.returncode == 14, r
    assert b"No space left on device" in r.stderr
    assert (small_disk / "a.kuv").read_bytes() == before
    assert sorted(p.name for p in small_disk.iterdir()) == ["a.kuv", "r1"]


def test_full_disk_behind_a_temporary_directory_elsewhere(kuv_exe, small_disk):
    """The new archive is built on another file system (-b) and does not fit
    where the old one lies: the old archive stays, the new one is kept
    where it was built and named in a warning."""
    (small_disk / "r1").write_bytes(os.urandom(300000))
    build = small_disk.parent / "build"
    build.mkdir()
    env = clean_env()
    run = lambda *a: subprocess.run([kuv_exe, "-q"] + list(a), cwd=small_disk, env=env,
                                    capture_output=True)
    assert run("a", "r1").returncode == 0
    before = (small_disk / "a.kuv").read_bytes()
    (small_disk.parent / "r2").write_bytes(os.urandom(800000))
    r = subprocess.run([kuv_exe, "-b", str(build), "a", "../r2"], cwd=small_disk, env=env,
                       capture_output=True)
    assert r.returncode == 14, r
    assert b"No space left on device" in r.stderr
    assert (small_disk / "a.kuv").read_bytes() == before
    assert sorted(p.name for p in small_disk.iterdir()) == ["a.kuv", "r1"]
    left = list(build.iterdir())
    assert len(left) == 1 and str(left[0]).encode() in r.stderr
    kept = contents(left[0])
    assert kept["r1"] == (small_disk / "r1").read_bytes()
    assert sorted(kept.values()) == sorted([(small_disk / "r1").read_bytes(),
                                            (small_disk.parent / "r2").read_bytes()])


def test_unwritable_directory_as_another_user(kuv_exe, other_user):
    ro = other_user.dir / "ro"
    ro.mkdir()
    (ro / "f").write_bytes(b"data\n")
    env = clean_env()
    assert subprocess.run([kuv_exe, "-q", "a", "f"], cwd=ro, env=env).returncode == 0
    before = (ro / "a.kuv").read_bytes()
    os.chmod(ro, 0o555)
    for args in (["a", "f"], ["-g", "a", "f"], ["-d", "a", "f"], ["-m", "a", "f"]):
        r = other_user.run(kuv_exe, *args, cwd=ro)
        assert r.code == 15, (args, r)
        assert "kuv error: Could not create output file" in r.stderr, (args, r)
        assert (ro / "a.kuv").read_bytes() == before
        assert sorted(p.name for p in ro.iterdir()) == ["a.kuv", "f"]


def test_archive_that_is_a_directory(kuv, work):
    (work / "d.kuv").mkdir()
    (work / "d.kuv" / "inside").write_bytes(b"keep")
    (work / "f").write_bytes(b"f")
    for args in (["d", "f"], ["d.kuv", "f"], ["-g", "d", "f"], ["-d", "d", "f"]):
        r = kuv(*args)
        assert r.code == 11, r
    assert (work / "d.kuv" / "inside").read_bytes() == b"keep"
    assert sorted(p.name for p in work.iterdir()) == ["d.kuv", "f"]
