"""Archive structure end to end: archives of other writers read, rewritten
and repaired, with the kept bytes checked where they must not change, and
damaged or unsupported archives that must be refused and left alone."""
import io
import os
import struct
import subprocess
import zipfile

import pytest

from conftest import BIN_DIR, Unseekable, other_readers_accept, required_tool, run_prog


def temp_files_left(work, keep):
    return sorted(p.name for p in work.iterdir() if p.name.startswith("ku") and p.name != keep)


def zip64_streamed():
    """The first entry streamed the Zip64 way (a Zip64 block in its local
    header, a descriptor with 8-byte sizes), the second one plain."""
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("one.txt", "w", force_zip64=True) as f:
            f.write(b"one\n" * 100)
        with z.open("two.txt", "w") as f:
            f.write(b"two\n" * 100)
    return bytes(sink.data)


@pytest.mark.parametrize("options", [[], ["-A"]], ids=["plain", "-A"])
def test_entries_with_zip64_sizes_are_read_and_kept(kuv, work, options):
    """The Zip64 entry and its 24-byte descriptor are copied as they stand."""
    data = zip64_streamed()
    (work / "a.zip").write_bytes(data)
    (work / "new.txt").write_bytes(b"new\n")
    r = kuv(*options, "a.zip", "new.txt")
    assert r.code == 0, r
    result = (work / "a.zip").read_bytes()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        second = z.getinfo("two.txt").header_offset
    assert result[:second] == data[:second]
    with zipfile.ZipFile(work / "a.zip") as z:
        assert z.testzip() is None
        assert {i.filename: z.read(i) for i in z.infolist()} == {
            "one.txt": b"one\n" * 100, "two.txt": b"two\n" * 100, "new.txt": b"new\n"}


def test_fix_reads_entries_with_zip64_sizes(kuv, work):
    """-F trusts the sizes: it reads the entry's 24-byte descriptor behind
    its Zip64 block and copies the entry as it stands."""
    data = zip64_streamed()
    assert data[6] & 8 and b"\x01\x00\x10\x00" in data[:60], "the fixture streams a Zip64 entry"
    (work / "a.zip").write_bytes(data)
    (work / "new.txt").write_bytes(b"new\n")
    r = kuv("-F", "a.zip", "new.txt")
    assert (r.code, r.err) == (0, b""), r
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        second = z.getinfo("two.txt").header_offset
    assert (work / "a.zip").read_bytes()[:second] == data[:second]
    with zipfile.ZipFile(work / "a.zip") as z:
        assert z.testzip() is None
        assert {i.filename: z.read(i) for i in z.infolist()} == {
            "one.txt": b"one\n" * 100, "two.txt": b"two\n" * 100, "new.txt": b"new\n"}
    assert temp_files_left(work, "a.zip") == []


@pytest.mark.parametrize("option", ["-FF", "-qFF"])
def test_full_fix_takes_entries_with_zip64_sizes_apart(kuv, work, option):
    """-FF finds the end of the Zip64 entry by its 24-byte descriptor and
    rewrites it with sizes of its own."""
    (work / "a.zip").write_bytes(zip64_streamed())
    (work / "new.txt").write_bytes(b"new\n")
    r = kuv(option, "a.zip", "new.txt")
    assert (r.code, r.err) == (0, b""), r
    with zipfile.ZipFile(work / "a.zip") as z:
        assert z.testzip() is None
        assert {i.filename: z.read(i) for i in z.infolist()} == {
            "one.txt": b"one\n" * 100, "two.txt": b"two\n" * 100, "new.txt": b"new\n"}
        assert all(i.extra == b"" for i in z.infolist()[:1])


# ----------------------------------------------------------------------------
# Archives of other writers through every mode that reads and rewrites.


FILES = {
    "src/a.txt": b"".join(b"line %d of a text file\n" % i for i in range(300)),
    "src/b.bin": bytes((i * 7919 + (i >> 3)) & 0xFF for i in range(3000)),
    "src/c.txt": b"short\n",
    # An end record inside the data (stored by zipfile): the last one counts.
    "src/fake.bin": b"data PK\x05\x06" + bytes(18) + b" more data",
}
# An even second: MS-DOS times keep 2-second steps, so the entries read as
# exactly as old as their files.
FILE_TIME = 1577934246  # 2020-01-02 03:04:06 UTC
STUB = b"MZ" + b"\x90" * 62


def make_files(work):
    for name, data in FILES.items():
        path = work / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (FILE_TIME, FILE_TIME))


def python_writer(target, streamed):
    with zipfile.ZipFile(target, "a" if not streamed else "w") as z:
        for name in FILES:
            info = zipfile.ZipInfo.from_file(name, name)
            info.compress_type = zipfile.ZIP_STORED if name.endswith(".bin") \
                else zipfile.ZIP_DEFLATED
            info.comment = b"comment of " + name.encode()
            info.extra = struct.pack("<HH", 0xCAFE, 4) + b"kuv!"
            with open(name, "rb") as f, z.open(info, "w") as out:
                out.write(f.read())
        z.comment = b"archive comment"


def make_foreign(maker, work):
    """The foreign archive a.zip of FILES made by `maker`."""
    names = list(FILES)
    if maker == "python":
        # Behind a stub, with entry comments, an extra field of its own and an
        # archive comment; its offsets count the stub.
        (work / "a.zip").write_bytes(STUB)
        python_writer(work / "a.zip", streamed=False)
    elif maker in ("python-streamed", "trailing bytes"):
        sink = Unseekable()
        python_writer(sink, streamed=True)
        tail = b"\0trailing bytes" * 8 if maker == "trailing bytes" else b""
        (work / "a.zip").write_bytes(bytes(sink.data) + tail)
    elif maker == "7z":
        subprocess.run([required_tool("7z"), "a", "-tzip", "a.zip"] + names, cwd=work, check=True,
                       capture_output=True)
    elif maker == "bsdtar":
        subprocess.run([required_tool("bsdtar"), "--format", "zip", "-cf", "a.zip"] + names,
                       cwd=work, check=True)
    else:  # bsdtar to a pipe
        p = subprocess.run([required_tool("bsdtar"), "--format", "zip", "-cf", "-"] + names,
                           cwd=work, check=True, capture_output=True)
        (work / "a.zip").write_bytes(p.stdout)
    return (work / "a.zip").read_bytes()


def spans(data):
    """Each entry's local header, data and descriptor, by name, and the
    central header's view of it."""
    out = {}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            at = info.header_offset
            name_len, extra_len = struct.unpack("<HH", data[at + 26:at + 30])
            end = at + 30 + name_len + extra_len + info.compress_size
            if info.flag_bits & 8:
                end += 16
            out[info.filename] = (data[at:end], 30 + name_len + extra_len, info)
    return out


def check_with_every_reader(work, name, expected):
    r = run_prog(BIN_DIR / "vurt", ["-t", name], work)
    assert r.code == 0, r
    other_readers_accept(work / name, expected)


def central_fields(data, name):
    """Version needed through uncompressed size (22 bytes) of the central
    header of `name`."""
    pos = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[pos + 12:pos + 20])
    pos = offset
    while data[pos:pos + 4] == b"PK\x01\x02":
        name_len, extra_len, comment_len = struct.unpack("<HHH", data[pos + 28:pos + 34])
        if data[pos + 46:pos + 46 + name_len] == name.encode():
            return data[pos + 6:pos + 28]
        pos += 46 + name_len + extra_len + comment_len
    raise AssertionError(f"no central header for {name}")


MAKERS = ["python", "python-streamed", "trailing bytes", "7z", "bsdtar", "bsdtar-pipe"]
NEWER = FILE_TIME + 4 * 86400

# (options, names, standard input, what the run does to the entries)
MODES = {
    "add": (["a.zip", "new.txt"], b"", "add"),
    "update": (["-u", "a.zip"] + list(FILES), b"", "change"),
    "freshen": (["-f", "a.zip"], b"", "change"),
    "delete": (["-d", "a.zip", "src/c.txt"], b"", "delete"),
    "archive comment": (["-z", "a.zip"], b"a new archive comment\n", "keep"),
    "entry comments": (["-cu", "a.zip", "src/b.bin", "src/c.txt"], b"one\ntwo\n", "keep"),
    "latest time": (["-o", "a.zip"], b"", "keep"),
    "append": (["-g", "a.zip", "new.txt"], b"", "append"),
    "fix": (["-F", "a.zip"], b"", "keep"),
    "full fix": (["-FF", "a.zip"], b"", "rebuild"),
    "junk preamble": (["-J", "a.zip"], b"", "keep"),
    "adjust": (["-A", "a.zip"], b"", "keep"),
    "add and test": (["-T", "a.zip", "new.txt"], b"", "add"),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("maker", MAKERS)
def test_foreign_archive_rewritten(kuv, work, maker, mode):
    make_files(work)
    old = make_foreign(maker, work)
    old_spans = spans(old)
    assert sorted(old_spans) == sorted(FILES)
    (work / "new.txt").write_bytes(b"a new file\n" * 20)
    changed = "src/a.txt"
    (work / changed).write_bytes(b"changed\n")
    os.utime(work / changed, (NEWER, NEWER))

    options, data_in, effect = MODES[mode]
    r = kuv(*options, input=data_in, env={"PATH": f"{BIN_DIR}:/usr/bin:/bin"})
    assert r.code == 0, r
    if mode == "add and test":
        assert r.stdout.splitlines()[-1] == "test of a.zip OK"
    new = (work / "a.zip").read_bytes()

    expected = dict(FILES)
    if effect in ("add", "append"):
        expected["new.txt"] = (work / "new.txt").read_bytes()
    elif effect == "change":
        expected[changed] = b"changed\n"
    elif effect == "delete":
        del expected["src/c.txt"]
    check_with_every_reader(work, "a.zip", expected)

    new_spans = spans(new)
    kept = [n for n in FILES if n in expected and not (effect == "change" and n == changed)]
    for name in kept:
        old_bytes, old_header, old_info = old_spans[name]
        new_bytes, new_header, new_info = new_spans[name]
        if effect == "rebuild":
            # A fresh local header from the entry's fields, which agree with
            # the central header; the data as they were.
            assert new_bytes[new_header:] == old_bytes[old_header:], name
            assert new_bytes[4:26] == central_fields(new, name), name
            assert new_bytes[30:30 + len(name)] == name.encode()
        else:
            assert new_bytes == old_bytes, name  # copied byte for byte
    if mode == "entry comments":
        with zipfile.ZipFile(work / "a.zip") as z:
            assert [z.getinfo(n).comment for n in ("src/b.bin", "src/c.txt")] == [b"one", b"two"]
    if effect == "append":
        # Appending in place leaves everything before the old directory alone.
        with zipfile.ZipFile(io.BytesIO(old)) as z:
            start = z.start_dir
        assert new[:start] == old[:start]
    with zipfile.ZipFile(work / "a.zip") as z:
        if mode == "archive comment":
            assert z.comment == b"a new archive comment"
        elif maker == "python" and effect != "rebuild" and mode != "fix":
            assert z.comment == b"archive comment"
    if maker == "python" and mode != "junk preamble":
        assert new.startswith(STUB + b"PK\x03\x04")
    if mode == "junk preamble":
        assert new.startswith(b"PK\x03\x04")
    # The new archive ends with its end record and comment: nothing behind.
    end = new.rfind(b"PK\x05\x06")
    assert end + 22 + struct.unpack("<H", new[end + 20:end + 22])[0] == len(new)
    assert temp_files_left(work, "a.zip") == []
