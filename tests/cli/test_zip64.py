"""Zip64: archives with Zip64 records written by another tool read,
updated, deleted from, appended to, adjusted and repaired by the archiver;
archives past the classic limits written by it (an entry of 4 GiB + 1 byte,
a streamed one, 70,000 entries), each result passing vurt, Python's zipfile
and 7-Zip; damaged Zip64 records refused with the reason.

The archives past 4 GiB of data come from sparse files and generators: the
archives themselves stay small (deflate at -1), and they run for one build
only."""
import os
import shutil
import struct
import subprocess
import sys
import threading
import zipfile

import pytest

from conftest import BIN_DIR, Unseekable, clean_env, other_readers_accept, required_tool, run_prog
from test_interop import check_readers, read_all

FILES = {
    "a.txt": b"alpha\n" * 300,
    "dir/b.bin": bytes(range(256)) * 40,
    "empty": b"",
    "c.txt": b"gamma gamma\n" * 50,
}


def python_zip64(path, files, method=zipfile.ZIP_DEFLATED, low_limits=False, stream=False):
    """An archive whose every entry has a Zip64 block in its local header.
    With `low_limits`, Python's own limits are lowered so that it also marks
    sizes and offsets in the central headers and writes a Zip64 end record
    and locator, as it does for archives past 4 GiB.  With `stream`, the
    entries are written to an unseekable sink: 24-byte data descriptors."""
    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    if low_limits:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 64, 2
    try:
        sink = Unseekable() if stream else path
        with zipfile.ZipFile(sink, "w", compression=method) as z:
            for name, data in files.items():
                with z.open(name, "w", force_zip64=True) as f:
                    f.write(data)
        if stream:
            path.write_bytes(bytes(sink.data))
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def zip64_end_record(data):
    """Offsets of the Zip64 end record and of its locator."""
    locator = data.rindex(b"PK\x06\x07")
    return struct.unpack_from("<Q", data, locator + 8)[0], locator


KINDS = [
    pytest.param(dict(), id="local-zip64"),
    pytest.param(dict(low_limits=True), id="zip64-end-record"),
    pytest.param(dict(stream=True), id="descriptors"),
    pytest.param(dict(low_limits=True, stream=True), id="end-record-and-descriptors"),
    pytest.param(dict(low_limits=True, method=zipfile.ZIP_STORED), id="stored"),
]


@pytest.mark.parametrize("kind", KINDS)
def test_foreign_zip64_updated(kuv, work, kind):
    archive = work / "z.zip"
    python_zip64(archive, FILES, **kind)
    if kind.get("low_limits"):
        zip64_end_record(archive.read_bytes())  # the fixture has the records
    files = dict(FILES)

    (work / "new.txt").write_bytes(b"added by the archiver\n" * 20)
    r = kuv("-T", "z.zip", "new.txt")
    assert r.code == 0, r
    assert r.stdout.splitlines()[-1] == "test of z.zip OK"
    files["new.txt"] = (work / "new.txt").read_bytes()
    check_readers(work, archive, files)

    r = kuv("-dT", "z.zip", "dir/b.bin")
    assert r.code == 0, r
    del files["dir/b.bin"]
    check_readers(work, archive, files)
    assert read_all(archive) == files

    # Replacing an entry in front of the others moves every one behind it.
    (work / "a.txt").write_bytes(b"replaced\n" * 3)
    r = kuv("-T", "z.zip", "a.txt")
    assert r.code == 0, r
    files["a.txt"] = b"replaced\n" * 3
    check_readers(work, archive, files)


def test_copied_entries_keep_their_zip64_blocks(kuv, work):
    """A copied entry keeps its local bytes; its central Zip64 block holds
    the offset where the entry now stands."""
    archive = work / "z.zip"
    python_zip64(archive, FILES, low_limits=True)
    before = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        old = {i.filename: i for i in z.infolist()}
    r = kuv("-d", "z.zip", "a.txt")
    assert r.code == 0, r
    after = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            o = old[info.filename]
            local_length = 30 + len(info.filename) + len(info.extra)
            span = local_length + o.compress_size
            assert after[info.header_offset:info.header_offset + span] == \
                before[o.header_offset:o.header_offset + span], info.filename
            assert info.header_offset != o.header_offset
            assert info.compress_size == o.compress_size
    # The moved offsets live in the central Zip64 blocks: markers in the
    # central header fields.
    central = after.index(b"PK\x01\x02")
    assert struct.unpack_from("<I", after, central + 42)[0] == 0xFFFFFFFF


def corrupt(data, how):
    data = bytearray(data)
    record, locator = zip64_end_record(bytes(data))
    if how == "locator-outside":
        struct.pack_into("<Q", data, locator + 8, len(data) + 1000)
    elif how == "locator-wrong":
        struct.pack_into("<Q", data, locator + 8, record - 7)
        data[locator - 56:locator - 52] = b"XXXX"  # no record right before either
    elif how == "counts-differ":
        struct.pack_into("<Q", data, record + 24, 1 << 40)
    elif how == "count-disagrees":
        struct.pack_into("<Q", data, record + 24, 3)
        struct.pack_into("<Q", data, record + 32, 3)
    elif how == "extra-too-short":
        # The first central header's Zip64 block claims fewer bytes than its
        # marked fields need; the bytes given up become an unknown block.
        central = data.index(b"PK\x01\x02")
        name_length, extra_length = struct.unpack_from("<HH", data, central + 28)
        extra = central + 46 + name_length
        assert struct.unpack_from("<H", data, extra)[0] == 1
        size = struct.unpack_from("<H", data, extra + 2)[0]
        struct.pack_into("<H", data, extra + 2, size - 12)
        struct.pack_into("<HH", data, extra + 4 + size - 12, 0xCAFE, 8)
    return bytes(data)


@pytest.mark.parametrize("how, reason", [
    ("locator-outside", "locator points outside the archive"),
    ("locator-wrong", "not where the locator says"),
    ("counts-differ", "two entry counts differ"),
    ("count-disagrees", "disagree with the end record"),
    ("extra-too-short", "Zip64 extra field too short"),
])
def test_damaged_zip64_records(kuv, work, how, reason):
    python_zip64(work / "z.zip", FILES, low_limits=True)
    good = (work / "z.zip").read_bytes()
    damaged = corrupt(good, how)
    (work / "z.zip").write_bytes(damaged)
    (work / "new.txt").write_bytes(b"x")
    r = kuv("z.zip", "new.txt")
    assert r.code == 3, r
    assert reason in r.stderr, r
    assert (work / "z.zip").read_bytes() == damaged


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fix", ["-F", "-FF"])
def test_foreign_zip64_repaired(kuv, work, kind, fix):
    """The repair reads local Zip64 blocks and 24-byte descriptors, and
    writes every entry whole again."""
    archive = work / "z.zip"
    python_zip64(archive, FILES, **kind)
    r = kuv(fix, "z.zip")
    assert r.code == 0, r
    check_readers(work, archive, FILES)


@pytest.mark.parametrize("kind", KINDS)
def test_foreign_zip64_appended_adjusted_and_stripped(kuv, work, kind):
    archive = work / "z.zip"
    python_zip64(archive, FILES, **kind)
    files = dict(FILES)
    (work / "new.txt").write_bytes(b"appended\n" * 9)
    r = kuv("-g", "z.zip", "new.txt")
    assert r.code == 0, r
    files["new.txt"] = b"appended\n" * 9
    check_readers(work, archive, files)

    # A stub in front: -A makes the offsets count from the start of the
    # file, -J takes the stub away again.
    stub = b"#!stub\n" + bytes(range(256)) * 3
    archive.write_bytes(stub + archive.read_bytes())
    r = kuv("-A", "z.zip")
    assert r.code == 0, r
    assert archive.read_bytes().startswith(stub)
    check_readers(work, archive, files)
    with zipfile.ZipFile(archive) as z:
        assert z.infolist()[0].header_offset == len(stub)
    r = kuv("-J", "z.zip")
    assert r.code == 0, r
    assert archive.read_bytes()[:4] == b"PK\x03\x04"
    check_readers(work, archive, files)


# --- Archives past the classic limits, written here --------------------------

BIG = (1 << 32) + 1
# Bytes that are not zero, so that data put in the wrong place show: at the
# start, and across the 4 GiB boundary of the data up to the last byte.
MARKS = {0: b"first bytes", BIG - 12: b"across 4 GiB"}


def expected_range(start, length):
    """The bytes of the big input at [start, start + length)."""
    data = bytearray(length)
    for at, mark in MARKS.items():
        lo, hi = max(at, start), min(at + len(mark), start + length)
        if lo < hi:
            data[lo - start:hi - start] = mark[lo - at:hi - at]
    return data


def write_big_input(sink, chunk=1 << 22):
    """Sends the big input to a stream, chunk by chunk."""
    for start in range(0, BIG, chunk):
        sink.write(expected_range(start, min(chunk, BIG - start)))


def make_big_file(path):
    with open(path, "wb") as f:
        f.truncate(BIG)  # sparse
        for at, mark in MARKS.items():
            f.seek(at)
            f.write(mark)


def assert_stream_is_big_input(command, cwd):
    """The command's standard output is the big input, byte for byte."""
    proc = subprocess.Popen([str(c) for c in command], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clean_env())
    pos = 0
    while True:
        block = proc.stdout.read(1 << 22)
        if not block:
            break
        assert block == expected_range(pos, len(block)), (command[0], pos)
        pos += len(block)
    err = proc.stderr.read()
    assert proc.wait() == 0, (command, err)
    assert pos == BIG, command[0]


def check_big_archive(work, archive, name, extract=True):
    """vurt, Python's zipfile and 7-Zip test the archive (each inflates the
    entry and checks its CRC and size); with `extract`, vurt and 7-Zip give
    back the big input exactly.  (Every pass reads 4 GiB: the checks are kept
    to these.)"""
    r = run_prog(BIN_DIR / "vurt", ["-t", archive.name], work, timeout=600)
    assert r.code == 0, r
    p = subprocess.run([sys.executable, "-m", "zipfile", "-t", archive.name], cwd=work,
                       capture_output=True, env=clean_env(), timeout=600)
    assert p.returncode == 0 and p.stdout.strip() == b"Done testing", p
    p = subprocess.run([required_tool("7z"), "t", archive.name], cwd=work, capture_output=True,
                       env=clean_env(), timeout=600)
    assert p.returncode == 0 and b"Everything is Ok" in p.stdout, p
    if extract:
        assert_stream_is_big_input([BIN_DIR / "vurt", "-p", archive.name, name], work)
        assert_stream_is_big_input([required_tool("7z"), "x", "-so", "--", archive.name, name],
                                   work)
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(name)
        assert info.file_size == BIG
        assert info.extract_version == 45


def needs_room(work, size):
    free = shutil.disk_usage(work).free
    if free < size:
        pytest.skip(f"{free} bytes free, {size} wanted")


def local_header(data, at=0):
    """The fixed fields, name and extra field of the local header at `at`."""
    fields = struct.unpack_from("<IHHHIIIIHH", data, at)
    name_length, extra_length = fields[-2:]
    name = data[at + 30:at + 30 + name_length]
    extra = data[at + 30 + name_length:at + 30 + name_length + extra_length]
    return fields, name, extra


def zip64_block(extra):
    pos = 0
    while pos + 4 <= len(extra):
        block_id, size = struct.unpack_from("<HH", extra, pos)
        if block_id == 1:
            return extra[pos + 4:pos + 4 + size]
        pos += 4 + size
    return None


# Past 4 GiB every check reads gigabytes: these tests run for the standard
# build of the normal suite, not again under the sanitizers (whose suite runs
# the same code paths on the small archives above and in the unit tests).
past_4gib = pytest.mark.skipif(os.environ.get("KUV_SANITIZED") == "1",
                               reason="gigabytes under the sanitizers")


@past_4gib
def test_file_past_4gib(kuv_path, work):
    """A sparse file of 4 GiB + 1 byte: its local header has the Zip64 block
    with both sizes behind markers, and version 4.5; copied into the next
    archive its local bytes stay as they are."""
    needs_room(work, 1 << 30)
    make_big_file(work / "big")
    r = run_prog(kuv_path, ["-1", "big.zip", "big"], work, timeout=600)
    assert r.code == 0, r
    (work / "big").unlink()
    archive = work / "big.zip"
    data = archive.read_bytes()
    fields, name, extra = local_header(data)
    assert name == b"big"
    assert fields[1] == 45  # version needed
    assert fields[2] & 8 == 0, "sizes in the local header"
    assert fields[6:8] == (0xFFFFFFFF, 0xFFFFFFFF)
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo("big")
    assert struct.unpack("<QQ", zip64_block(extra)) == (BIG, info.compress_size)
    check_big_archive(work, archive, "big")

    (work / "small").write_bytes(b"small file\n")
    r = run_prog(kuv_path, ["big.zip", "small"], work, timeout=600)
    assert r.code == 0, r
    after = archive.read_bytes()
    central_start = struct.unpack_from("<I", data, data.rindex(b"PK\x05\x06") + 16)[0]
    assert after[:central_start] == data[:central_start], "the big entry copied as it was"
    r = run_prog(BIN_DIR / "vurt", ["-t", "big.zip"], work, timeout=600)
    assert r.code == 0, r
    with zipfile.ZipFile(archive) as z:
        assert [(i.filename, i.file_size) for i in z.infolist()] == [("big", BIG), ("small", 11)]


@past_4gib
@pytest.mark.parametrize("output", ["pipe", "file"])
def test_streamed_input_past_4gib(kuv_path, work, output):
    """4 GiB + 1 byte from a pipe, whose size is not known in advance: on a
    pipe the archive gets a 24-byte descriptor; in a file the local header,
    which has no Zip64 block, becomes that of an entry with a descriptor."""
    needs_room(work, 1 << 30)
    archive = work / "s.zip"
    args = ["-1", "-", "-"] if output == "pipe" else ["-1", "s.zip", "-"]
    proc = subprocess.Popen([str(kuv_path)] + args, cwd=work, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE if output == "pipe" else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=clean_env())
    feeder = threading.Thread(target=lambda: (write_big_input(proc.stdin), proc.stdin.close()))
    feeder.start()
    if output == "pipe":
        with open(archive, "wb") as sink:
            shutil.copyfileobj(proc.stdout, sink)
    err = proc.stderr.read()
    feeder.join()
    assert proc.wait() == 0, err
    data = archive.read_bytes()
    fields, name, extra = local_header(data)
    assert name == b"-"
    assert fields[2] & 8, "a descriptor follows the data"
    assert fields[5:8] == (0, 0, 0)
    assert zip64_block(extra) is None
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo("-")
    descriptor = data[30 + 1 + len(extra) + info.compress_size:][:24]
    assert struct.unpack("<IIQQ", descriptor) == (0x08074B50, info.CRC, info.compress_size, BIG)
    # The data are those of the pipe case; the file case differs in its
    # headers only, which the tests check.
    check_big_archive(work, archive, "-", extract=output == "pipe")


def test_more_than_65535_entries(kuv_path, work):
    """70,000 empty files: the Zip64 end record and locator, the end record
    with 0xFFFF for its counts; updated, deleted from and repaired.  (vurt
    tests it but does not extract it: it syncs every file it writes, which
    takes minutes for 70,000 files; 7-Zip extracts them.)"""
    def kuv(*args):
        return run_prog(kuv_path, args, work, timeout=600)

    def check(files):
        r = run_prog(BIN_DIR / "vurt", ["-tqq", "m.zip"], work)
        assert r.code == 0, r
        other_readers_accept(work / "m.zip", files)
        out = work / "out"
        p = subprocess.run([required_tool("7z"), "x", "-y", f"-o{out}", "m.zip"], cwd=work,
                           capture_output=True)
        assert p.returncode == 0, p
        extracted = {str(f.relative_to(out)) + ("/" if f.is_dir() else "")
                     for f in out.rglob("*")}
        assert extracted == set(files)
        assert all((out / n).stat().st_size == len(d) for n, d in files.items() if d is not None)
        shutil.rmtree(out)

    (work / "d").mkdir()
    names = [f"d/f{i:05}" for i in range(70000)]
    for n in names:
        (work / n).touch()
    r = kuv("-qr", "m.zip", "d")
    assert r.code == 0, r
    data = (work / "m.zip").read_bytes()
    record, locator = zip64_end_record(data)
    end = data.rindex(b"PK\x05\x06")
    assert locator == end - 20 and record == locator - 56
    assert struct.unpack_from("<HH", data, end + 8) == (0xFFFF, 0xFFFF)
    assert struct.unpack_from("<QQ", data, record + 24) == (70001, 70001)
    central_size, central_start = struct.unpack_from("<QQ", data, record + 40)
    assert central_start + central_size == record
    assert struct.unpack_from("<II", data, end + 12) == (central_size, central_start)
    files = {"d/": None, **{n: b"" for n in names}}
    check(files)

    (work / "new").write_bytes(b"one more\n")
    r = kuv("-q", "m.zip", "new")
    assert r.code == 0, r
    r = kuv("-qd", "m.zip", "d/f00007")
    assert r.code == 0, r
    files["new"] = b"one more\n"
    del files["d/f00007"]
    for fix in ("-F", "-FF"):
        r = kuv("-q", fix, "m.zip")
        assert r.code == 0, r
        with zipfile.ZipFile(work / "m.zip") as z:
            assert {i.filename for i in z.infolist()} == set(files)
    check(files)
