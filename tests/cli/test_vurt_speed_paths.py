"""vurt's fast paths: directories kept open between files, the one sync at the
end asked for by -S, extraction and testing on several threads, and -x."""
import os
import struct
import shutil
import subprocess
import warnings
import zipfile
import zlib

import pytest

from conftest import clean_env, required_tool, run_prog

OK, WARNING, DAMAGED, WRITE = 0, 1, 2, 4


def make_zip(path, entries):
    """entries: (name, data) pairs, deflated; a name ending in '/' is a
    directory."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2021, 3, 4, 5, 6, 8)), data)
    return path


def tree(root):
    """Every path below root with its content (None for a directory)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            found[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            found[os.path.relpath(p, root)] = (
                os.readlink(p) if os.path.islink(p) else open(p, "rb").read())
    return found


def data_for(i):
    return (b"line %d of a small file\n" % i) * (1 + i % 7)


def test_files_spread_over_many_directories_all_land(vurt_path, work):
    """More directories than are kept open, visited in turn over and over:
    the ones let go are opened again, and every file lands where it
    belongs."""
    entries = [(f"d{i % 300:03d}/s{i % 3}/f{i}.txt", data_for(i)) for i in range(1200)]
    make_zip(work / "spread.zip", entries)
    r = run_prog(vurt_path, ["-qq", "-d", "out", "spread.zip"], work, env=clean_env())
    assert r.code == OK, r
    got = {k: v for k, v in tree(work / "out").items() if v is not None}
    assert got == dict(entries)


def test_a_link_met_after_its_directory_was_used_still_stops_the_entry(vurt_path, work):
    """A directory opened for one file is not trusted for a path that meets a
    link the archive made later: the later entry is refused."""
    zi = zipfile.ZipInfo("ln", date_time=(2021, 3, 4, 5, 6, 8))
    zi.create_system = 3
    zi.external_attr = (0o120777 << 16)
    with zipfile.ZipFile(work / "l.zip", "w") as z:
        z.writestr("a/first.txt", b"one")
        z.writestr(zi, b"a")
        z.writestr("ln/second.txt", b"two")
    r = run_prog(vurt_path, ["-q", "-d", "out", "l.zip"], work, env=clean_env())
    assert r.code == WARNING, r
    assert "symbolic link ln" in r.stderr, r
    assert (work / "out/a/first.txt").read_bytes() == b"one"
    assert not (work / "out/a/second.txt").exists()


@pytest.mark.parametrize("options, syncs", [([], 0), (["-S"], 1)], ids=["plain", "sync"])
def test_files_are_synced_only_once_at_the_end_and_only_with_S(vurt_path, work, options, syncs):
    """No file is synced on its own; -S syncs the file system once, after the
    last file took its name."""
    make_zip(work / "s.zip", [(f"d/f{i}", data_for(i)) for i in range(20)])
    log = work / "trace"
    r = subprocess.run([required_tool("strace"), "-f", "-qq", "-o", str(log),
                        "-e", "trace=fsync,fdatasync,syncfs,sync,renameat2,renameat,rename",
                        str(vurt_path), "-qq", *options, "-d", "out", "s.zip"],
                       # A sanitizer build's leak check cannot run under ptrace.
                       cwd=work, env=clean_env(ASAN_OPTIONS="detect_leaks=0"),
                       capture_output=True)
    assert r.returncode == OK, r
    calls = [line.split(None, 1)[1] for line in log.read_text().splitlines() if " " in line]
    assert not [c for c in calls if c.startswith(("fsync", "fdatasync", "sync("))], calls
    sync_at = [i for i, c in enumerate(calls) if c.startswith("syncfs")]
    assert len(sync_at) == syncs, calls
    renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
    assert len(renames) == 20
    if syncs:
        assert sync_at[0] > renames[-1]
    assert len(tree(work / "out")) == 21


def deflated_zip_with(path, name, packed, size, crc):
    """A one-entry archive whose deflated data is `packed`, recorded with the
    given size and CRC."""
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(packed), size,
                         len(name), 0) + name.encode()
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc,
                          len(packed), size, len(name), 0, 0, 0, 0, 0, 0) + name.encode()
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                      len(header) + len(packed), 0)
    path.write_bytes(header + packed + central + end)


SOURCE = b"".join(b"%d: %s\n" % (i, b"abcdefghij"[i % 10:] * (i % 13)) for i in range(3000))


@pytest.mark.parametrize("seed", range(12))
def test_a_damaged_stream_is_never_taken_for_good_data(vurt_path, work, seed):
    """Bytes of a deflated stream changed at random: the extractor's inflater
    says OK exactly when zlib inflates the damaged stream back to the very
    bytes recorded, and otherwise reports the entry and leaves no file."""
    import random
    rng = random.Random(seed)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = bytearray(c.compress(SOURCE) + c.flush())
    for _ in range(seed % 3):  # none: the intact stream
        packed[rng.randrange(len(packed))] ^= 1 << rng.randrange(8)
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(bytes(packed)) + d.flush()
        good = out == SOURCE and d.eof and not d.unused_data
    except zlib.error:
        good = False
    deflated_zip_with(work / "d.zip", "d.txt", bytes(packed), len(SOURCE), zlib.crc32(SOURCE))
    r = run_prog(vurt_path, ["-qq", "-d", "out", "d.zip"], work, env=clean_env())
    assert r.code == (OK if good else DAMAGED), r
    assert (work / "out/d.txt").exists() == good
    if good:
        assert (work / "out/d.txt").read_bytes() == SOURCE
    t = run_prog(vurt_path, ["-t", "d.zip"], work, env=clean_env())
    assert t.code == r.code and ("OK" in t.stdout) == good, t


def patched_crc(data, name, crc):
    """The archive `data` with the CRC of entry `name` changed in both of its
    headers."""
    data = bytearray(data)
    raw = name.encode()
    at = data.find(b"PK\x03\x04")
    while at >= 0:
        if data[at + 30:at + 30 + len(raw)] == raw:
            data[at + 14:at + 18] = struct.pack("<I", crc)
        at = data.find(b"PK\x03\x04", at + 4)
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        if data[at + 46:at + 46 + len(raw)] == raw:
            data[at + 16:at + 20] = struct.pack("<I", crc)
        at = data.find(b"PK\x01\x02", at + 4)
    return bytes(data)


@pytest.fixture
def mixed_zip(work):
    """Files of every size in several directories, a directory entry, and
    entries that each end differently: a bad CRC, an unknown method, an
    unsafe name, a name with a control byte, an empty file."""
    path = work / "mixed.zip"
    with zipfile.ZipFile(path, "w") as z:
        def add(name, data, method=zipfile.ZIP_DEFLATED, mode=0o644):
            zi = zipfile.ZipInfo(name, date_time=(2020, 1, 2 + len(name) % 20, 3, 4, 6))
            zi.compress_type = method
            zi.create_system = 3
            zi.external_attr = (mode | (0o40000 if name.endswith("/") else 0o100000)) << 16
            z.writestr(zi, data)
        add("big/huge.bin", bytes(range(256)) * 4096)
        for i in range(40):
            add(f"a{i % 4}/f{i}.txt", data_for(i) * (1 + i * 30),
                zipfile.ZIP_STORED if i % 5 == 0 else zipfile.ZIP_DEFLATED, 0o600 + i % 3 * 0o44)
        add("dir/", b"", zipfile.ZIP_STORED, 0o750)
        add("dir/in.txt", b"inside\n")
        add("bad/one.txt", data_for(1) * 50)
        add("bad/two.txt", data_for(2) * 50)
        add("victim.txt", b"renamed last\n")
        add("crc.txt", data_for(3) * 20)
        add("bz.txt", data_for(4) * 20, zipfile.ZIP_BZIP2)
        add("../up.txt", b"never")
        add("ctl\x01.txt", b"control")
        add("empty", b"")
        add("keep.txt", b"new keep")
    path.write_bytes(patched_crc(path.read_bytes(), "crc.txt", 0x12345678))
    return path


def snapshot(root):
    """Names, contents, permission bits and times of everything below root
    (but the times of directories made on the way, which are those of the
    run)."""
    found = {}
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        name = p.relative_to(root).as_posix()
        found[name] = (None if p.is_dir() else p.read_bytes(), st.st_mode & 0o7777,
                       int(st.st_mtime) if not p.is_dir() or name == "dir" else None)
    return found


@pytest.fixture
def shim(fault_shim):
    return fault_shim


def runs_by_threads(vurt_path, work, args, env=None, before=None):
    """(exit code, stdout, stderr, tree) of vurt run with 1, 2 and 3 threads,
    each in a fresh output directory."""
    results = []
    for threads in ("1", "2", "3"):
        out = work / "out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        if before:
            before(out)
        r = run_prog(vurt_path, args, work, env=clean_env(KUV_THREADS=threads, **(env or {})))
        results.append((r.code, r.stdout, r.stderr, snapshot(out)))
    return results


def keep_file(out):
    (out / "keep.txt").write_bytes(b"old keep")
    os.utime(out / "keep.txt", (1500000000, 1500000000))


@pytest.mark.parametrize("args", [["-d", "out", "mixed.zip"], ["-o", "-d", "out", "mixed.zip"],
                                  ["-t", "mixed.zip"], ["-d", "out", "mixed.zip", "a1/*", "nothing"]],
                         ids=["extract", "overwrite", "test", "names"])
def test_one_two_and_three_threads_give_the_same_run(vurt_path, work, mixed_zip, args):
    results = runs_by_threads(vurt_path, work, args, before=keep_file)
    assert results[0] == results[1] == results[2]
    code, stdout, stderr, files = results[0]
    # The run did meet every kind of ending.
    if args[0] == "-t":
        assert code == 3 and "bad CRC" in stdout and "OK" in stdout
    elif args[-1] == "nothing":
        assert code == WARNING and "nothing not matched" in stderr
        assert sorted(files) == ["a1"] + [f"a1/f{i}.txt" for i in sorted(range(1, 40, 4), key=str)
                                          ] + ["keep.txt"]
    else:
        assert code == 3 and "bad CRC" in stderr
        assert files["big/huge.bin"][0] == bytes(range(256)) * 4096
        assert files["keep.txt"][0] == (b"new keep" if "-o" in args else b"old keep")
        assert files["dir"][1] == 0o750 and "crc.txt" not in files


# (calls that fail, the failure, every call from then on, the paths they fail
# on): only what fails on the same entries whatever the order of the calls.
THREAD_FAULTS = [
    pytest.param("write", "EIO", "1", "/bad/", id="write-EIO"),
    pytest.param("write", "ENOSPC", "1", "/bad/", id="write-ENOSPC"),
    pytest.param("close", "EIO", "1", "/bad/", id="close-EIO"),
    pytest.param("renameat,rename", "EIO", "1", "victim", id="rename-EIO"),
    pytest.param("write", "EINTR", "0", "/big/", id="write-EINTR-once"),
]


@pytest.mark.parametrize("ops, err, sticky, where", THREAD_FAULTS)
def test_threads_give_the_same_run_under_faults(vurt_path, work, mixed_zip, shim, ops, err,
                                                sticky, where):
    """A call that fails on the files of one directory fails on the same
    entries whatever the threads: the same messages, files and exit code."""
    env = {"LD_PRELOAD": str(shim), "FAULT_OPS": ops, "FAULT_K": "1", "FAULT_ERR": err,
           "FAULT_STICKY": sticky, "FAULT_PATH": where,
           "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
    results = runs_by_threads(vurt_path, work, ["-d", "out", "mixed.zip"], env=env)
    assert results[0] == results[1] == results[2]
    code, _, stderr, files = results[0]
    if err == "EINTR":
        assert files["big/huge.bin"][0] == bytes(range(256)) * 4096
    else:
        assert code == WRITE and "vurt error: " in stderr
        assert not [name for name in files if ".vurt-" in name]


@pytest.fixture
def small_zip(work):
    path = work / "x.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ["doc/read.txt", "doc/NOTES.TXT", "src/main.c", "src/main.o", "top.o"]:
            z.writestr(name, name.encode() * 3)
    path.write_bytes(patched_crc(path.read_bytes(), "top.o", 0xDEADBEEF))
    return path


# (arguments, exit code, the entries extracted)
EXCLUDE = [
    pytest.param(["x.zip", "-x", "*.o"], OK,
                 ["doc/NOTES.TXT", "doc/read.txt", "src/main.c"], id="pattern"),
    pytest.param(["x.zip", "-x", "*.o", "doc/*"], OK, ["src/main.c"], id="several-patterns"),
    pytest.param(["x.zip", "-x*.o"], OK, ["doc/NOTES.TXT", "doc/read.txt", "src/main.c"],
                 id="in-one-word"),
    pytest.param(["x.zip", "src/*", "-x", "*.o"], OK, ["src/main.c"], id="with-names"),
    pytest.param(["x.zip", "*.o", "-x", "*.o"], OK, [], id="name-matches-only-excluded"),
    # The damaged top.o is not left out: exit 2.
    pytest.param(["x.zip", "-x", "*.txt", "-q"], DAMAGED,
                 ["doc/NOTES.TXT", "src/main.c", "src/main.o"], id="ends-at-option"),
    pytest.param(["-C", "x.zip", "-x", "*.txt", "*.o"], OK, ["src/main.c"], id="fold-case"),
    pytest.param(["-x", "doc/*", "--", "x.zip", "src/*"], OK, ["src/main.c", "src/main.o"],
                 id="before-the-archive"),
]


@pytest.mark.parametrize("args, code, extracted", EXCLUDE)
def test_x_leaves_matching_entries_out(vurt_path, work, small_zip, args, code, extracted):
    r = run_prog(vurt_path, ["-d", "out"] + args, work, env=clean_env())
    got = sorted(p.relative_to(work / "out").as_posix() for p in (work / "out").rglob("*")
                 if p.is_file())
    assert (r.code, got) == (code, extracted), r
    assert "not matched" not in r.stderr


def test_x_leaves_out_of_the_test_what_it_names(vurt_path, work, small_zip):
    """The damaged entry left out, the test passes; the listing agrees."""
    assert run_prog(vurt_path, ["-t", "x.zip"], work, env=clean_env()).code == DAMAGED
    r = run_prog(vurt_path, ["-t", "x.zip", "-x", "top.o"], work, env=clean_env())
    assert r.code == OK and "top.o" not in r.stdout, r
    r = run_prog(vurt_path, ["-l", "x.zip", "-x", "doc/*"], work, env=clean_env())
    assert r.code == OK and "3 files" in r.stdout and "read.txt" not in r.stdout, r


@pytest.mark.parametrize("args", [["x.zip", "-x"], ["x.zip", "-x", "-q"], ["-x", "--", "x.zip"]])
def test_x_without_a_pattern_is_a_usage_error(vurt_path, work, small_zip, args):
    r = run_prog(vurt_path, args, work, env=clean_env())
    assert r.code == 10 and "-x needs a pattern" in r.stderr, r


# Archives whose entries depend on one another: (entries, what must win, exit
# code).  Names differing in case only meet on a file system that folds case.
DEPENDENT = [
    pytest.param([("same.txt", b"first"), ("same.txt", b"second")], {"same.txt": b"first"},
                 WARNING, id="one-name-twice"),
    pytest.param([("Case.txt", b"upper"), ("case.txt", b"lower")],
                 {"Case.txt": b"upper", "case.txt": b"lower"}, OK, id="names-differing-in-case"),
    pytest.param([("a", b"a file"), ("a/b", b"below a file")], {"a": b"a file"}, WRITE,
                 id="file-on-the-way"),
    pytest.param([("d/x", b"in d"), ("d", b"a file over d")], {"d/x": b"in d"}, WRITE,
                 id="file-over-a-directory"),
]


@pytest.mark.parametrize("entries, wanted, code", DEPENDENT)
def test_entries_that_depend_on_one_another_end_as_on_one_thread(vurt_path, work, entries,
                                                                 wanted, code):
    """The first entry wins and the later one is reported, whatever the
    threads (many files around them keep the threads busy)."""
    filler = [(f"fill/{i}.txt", data_for(i)) for i in range(60)]
    with zipfile.ZipFile(work / "dep.zip", "w") as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the name written twice, on purpose
        for name, data in filler[:30] + entries + filler[30:]:
            z.writestr(zipfile.ZipInfo(name, date_time=(2021, 3, 4, 5, 6, 8)), data)
    results = runs_by_threads(vurt_path, work, ["-d", "out", "dep.zip"])
    assert results[0] == results[1] == results[2]
    got, _, stderr, files = results[0]
    assert {name: files[name][0] for name in wanted} == wanted
    assert got == code and ("vurt " in stderr) == (code != OK), stderr


@pytest.fixture(scope="module")
def slow_entries(tmp_path_factory):
    """Archives of one entry of 256 MB of zeros, each with its own Unix
    mode: long enough in the writing to be seen under its temporary name."""
    made = {}
    for mode in (0o666, 0o644, 0o444):
        path = tmp_path_factory.mktemp("modes") / f"m{mode:o}.zip"
        info = zipfile.ZipInfo("big", date_time=(2021, 3, 4, 5, 6, 8))
        info.create_system = 3
        info.external_attr = (0o100000 | mode) << 16
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            with z.open(info, "w") as entry:
                for _ in range(256):
                    entry.write(bytes(1 << 20))
        made[mode] = path
    return made


# (entry's mode, umask, mode of the file while it is written, mode at the end)
WRITING_MODES = [
    (0o666, 0o000, 0o600, 0o666),  # others may write: not before it proved good
    (0o644, 0o022, 0o644, 0o644),  # made with its bits at once
    (0o444, 0o022, 0o444, 0o444),  # read-only from the start, written all the same
]


@pytest.mark.parametrize("mode, mask, writing, final", WRITING_MODES)
def test_a_file_others_may_write_to_is_theirs_only_once_it_proved_good(
        vurt_path, work, slow_entries, mode, mask, writing, final):
    """Seen under its temporary name while vurt writes it, the file has its
    own permission bits unless they let others write, and then 0600; the
    finished file has its recorded bits either way."""
    seen = None
    for _ in range(20):
        shutil.rmtree(work / "out", ignore_errors=True)
        proc = subprocess.Popen([str(vurt_path), "-qq", "-d", "out", str(slow_entries[mode])],
                                cwd=work, env=clean_env(), preexec_fn=lambda: os.umask(mask))
        while seen is None and proc.poll() is None:
            for name in os.listdir(work / "out") if (work / "out").exists() else []:
                if name.startswith(".vurt-"):
                    try:
                        seen = os.stat(work / "out" / name).st_mode & 0o7777
                    except FileNotFoundError:
                        pass
        assert proc.wait() == OK
        if seen is not None:
            break
    assert seen == writing
    assert os.stat(work / "out/big").st_mode & 0o7777 == final
    assert os.path.getsize(work / "out/big") == 256 << 20
