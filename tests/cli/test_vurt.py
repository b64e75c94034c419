"""The extractor vurt on its own: testing, listing and extracting archives
made by Python's zipfile (or patched from them with struct), its safety rules,
and its handling of damaged and foreign files."""
import io
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import time
import zipfile
import zlib

import pytest

from conftest import Unseekable, clean_env, run_prog

# Exit codes documented by "vurt -h".
OK, WARNING, DAMAGED, UNSUPPORTED, NO_ARCHIVE, USAGE = 0, 1, 2, 3, 9, 10

TEXT = b"The quick brown fox jumps over the lazy dog.\n" * 200
BINARY = bytes((i * 7919) % 251 for i in range(5000))


@pytest.fixture
def vurt(vurt_path, work):
    if not vurt_path.exists():
        pytest.fail(f"{vurt_path} not built")

    def runner(*args, cwd=None, env=None):
        return run_prog(vurt_path, list(args), cwd or work, env=clean_env(**(env or {})))
    return runner


def info(name, date_time=(2020, 5, 17, 13, 45, 30), **fields):
    zi = zipfile.ZipInfo(name, date_time=date_time)
    for key, value in fields.items():
        setattr(zi, key, value)
    return zi


def make_zip(path, entries, comment=b""):
    """entries: (ZipInfo or name, data, method)."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data, method in entries:
            zi = name if isinstance(name, zipfile.ZipInfo) else info(name)
            zi.compress_type = method
            z.writestr(zi, data)
        z.comment = comment
    return path


def sample(path):
    return make_zip(path, [
        ("a.txt", TEXT, zipfile.ZIP_DEFLATED),
        ("dir/", b"", zipfile.ZIP_STORED),
        ("dir/b.bin", BINARY, zipfile.ZIP_STORED),
        ("dir/empty", b"", zipfile.ZIP_DEFLATED),
    ], comment=b"archive comment")


def lines(text):
    return text.splitlines()


def test_lines(vurt, work):
    sample(work / "s.zip")
    r = vurt("-t", "s.zip")
    assert r.code == OK, r
    out = lines(r.stdout)
    assert out[0] == "Archive:  s.zip"
    assert [l.split() for l in out[1:-1]] == [
        ["testing:", n, "OK"] for n in ("a.txt", "dir/", "dir/b.bin", "dir/empty")]
    assert out[-1] == "No errors detected in s.zip."
    assert r.stderr == ""


@pytest.mark.parametrize("option, expected", [
    ("-tq", ["No errors detected in s.zip."]),
    ("-tqq", []),
    ("-qtq", []),
])
def test_quiet_levels(vurt, work, option, expected):
    sample(work / "s.zip")
    r = vurt(option, "s.zip")
    assert r.code == OK, r
    assert lines(r.stdout) == expected
    assert r.stderr == ""


def test_name_without_suffix_tries_kuv(vurt, work):
    sample(work / "arch.kuv")
    r = vurt("-tq", "arch")
    assert r.code == OK, r
    assert lines(r.stdout) == ["No errors detected in arch.kuv."]


def flip_byte(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x55
    path.write_bytes(bytes(data))


def data_offset(path, name):
    with zipfile.ZipFile(path) as z:
        zi = z.getinfo(name)
    raw = path.read_bytes()
    n, e = struct.unpack_from("<HH", raw, zi.header_offset + 26)
    return zi.header_offset + 30 + n + e, zi


@pytest.mark.parametrize("name", ["a.txt", "dir/b.bin"])
def test_flipped_data_byte_fails_test(vurt, work, name):
    path = sample(work / "s.zip")
    offset, zi = data_offset(path, name)
    flip_byte(path, offset + zi.compress_size // 2)
    r = vurt("-t", "s.zip")
    assert r.code == DAMAGED, r
    bad = [l for l in lines(r.stdout) if l.split()[:2] == ["testing:", name]]
    assert len(bad) == 1 and not bad[0].endswith("OK"), r.stdout
    if name == "dir/b.bin":
        assert "bad CRC" in bad[0]
    assert lines(r.stdout)[-1] == "1 error in s.zip"
    # Quietly: no output at all, the status still tells.
    r = vurt("-tqq", "s.zip")
    assert (r.code, r.out, r.err) == (DAMAGED, b"", b"")
    # Extraction reports the fault and says so in its status.
    r = vurt("-d", "out", "s.zip", name)
    assert r.code == DAMAGED, r
    assert f"vurt error: {name}: " in r.stderr


def test_damaged_headers(vurt, work):
    path = sample(work / "s.zip")
    raw = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        zi = z.getinfo("dir/b.bin")
    # A local header whose name differs from the central one.
    raw[zi.header_offset + 30] ^= 0x20
    path.write_bytes(bytes(raw))
    r = vurt("-t", "s.zip")
    assert r.code == DAMAGED, r
    assert "local header names" in r.stdout
    assert "testing: a.txt" in r.stdout  # the other entries are still tested


def test_structure_faults(vurt, work):
    good = sample(work / "s.zip").read_bytes()
    end = good.rindex(b"PK\x05\x06")
    cases = {
        # The directory claims more entries than it holds.
        "count.zip": good[:end + 8] + struct.pack("<HH", 9, 9) + good[end + 12:],
        # The directory's size runs past the start of the file.
        "size.zip": good[:end + 12] + struct.pack("<I", 0x7FFFFFF0) + good[end + 16:],
        # The end record points behind itself.
        "offset.zip": good[:end + 16] + struct.pack("<I", end + 4) + good[end + 20:],
    }
    for name, data in cases.items():
        (work / name).write_bytes(data)
        r = vurt("-t", name)
        assert r.code == DAMAGED, (name, r)
        assert r.stderr.startswith(f"vurt: {name}: "), r
    # An offset too small reads as a preamble, and then no local header is
    # where the shifted offsets say.
    (work / "small.zip").write_bytes(good[:end + 16] + struct.pack("<I", 3) + good[end + 20:])
    r = vurt("-tq", "small.zip")
    assert r.code == DAMAGED, r
    assert lines(r.stdout)[-1] == "4 errors in small.zip"


def test_not_an_archive_and_missing(vurt, work):
    (work / "text.zip").write_bytes(b"just some text\n" * 10)
    (work / "empty.zip").write_bytes(b"")
    for name in ("text.zip", "empty.zip"):
        r = vurt("-t", name)
        assert r.code == NO_ARCHIVE, r
        assert lines(r.stderr) == [f"vurt: {name}: no end record: not a ZIP archive"]
    r = vurt("-t", "absent.zip")
    assert r.code == NO_ARCHIVE
    assert r.stderr.startswith("vurt: cannot open absent.zip: ")
    (work / "d").mkdir()
    assert vurt("-t", "d").code == NO_ARCHIVE
    r = vurt("-tqq", "absent.zip")
    assert (r.code, r.out, r.err) == (NO_ARCHIVE, b"", b"")


def test_truncated_archive(vurt, work):
    good = sample(work / "s.zip").read_bytes()
    end = good.rindex(b"PK\x05\x06")
    for cut in (10, len(good) // 2):
        (work / "t.zip").write_bytes(good[:end - cut] + good[end:])
        r = vurt("-t", "t.zip")
        assert r.code in (DAMAGED, NO_ARCHIVE), r
        assert r.code != OK


def test_preamble_and_offsets(vurt, work):
    """A stub put in front of an archive whose offsets count from its own
    start: the entries are still found."""
    body = sample(work / "s.zip").read_bytes()
    (work / "sfx.zip").write_bytes(b"MZ" + b"\0" * 998 + body)
    r = vurt("-t", "sfx.zip")
    assert r.code == OK, r
    assert "vurt: 1000 bytes in front of the archive data (offsets adjusted)" in r.stderr
    assert vurt("-tqq", "sfx.zip").code == OK
    r = vurt("-q", "-d", "out", "sfx.zip")
    assert r.code == OK, r
    assert (work / "out/a.txt").read_bytes() == TEXT


def descriptor_zip():
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as z:
        for name, data, method in [("d1.txt", TEXT, zipfile.ZIP_DEFLATED),
                                   ("d2.bin", BINARY, zipfile.ZIP_STORED)]:
            zi = info(name, compress_type=method)
            with z.open(zi, "w") as f:
                f.write(data)
    return bytes(sink.data)


def test_data_descriptors(vurt, work):
    data = descriptor_zip()
    assert data.count(b"PK\x07\x08") == 2
    (work / "dd.zip").write_bytes(data)
    r = vurt("-t", "dd.zip")
    assert r.code == OK, r
    r = vurt("-d", "out", "dd.zip")
    assert r.code == OK, r
    assert (work / "out/d1.txt").read_bytes() == TEXT
    assert (work / "out/d2.bin").read_bytes() == BINARY
    # A descriptor that disagrees with the central directory.
    at = data.index(b"PK\x07\x08")
    bad = bytearray(data)
    bad[at + 4] ^= 1
    (work / "bad.zip").write_bytes(bytes(bad))
    r = vurt("-t", "bad.zip")
    assert r.code == DAMAGED, r
    assert "data descriptor disagrees with the central directory" in r.stdout


def test_listing(vurt, work):
    make_zip(work / "l.zip", [
        ("a.txt", TEXT, zipfile.ZIP_DEFLATED),
        ("b.bin", BINARY, zipfile.ZIP_STORED),
    ], comment=b"hello there")
    r = vurt("-l", "l.zip")
    assert r.code == OK, r
    out = lines(r.stdout)
    assert out[:2] == ["Archive:  l.zip", "hello there"]
    with zipfile.ZipFile(work / "l.zip") as z:
        a, b = z.getinfo("a.txt"), z.getinfo("b.bin")
    rows = [l.split() for l in out if l.endswith((" a.txt", " b.bin"))]
    ratio = (len(TEXT) - a.compress_size) * 100 // len(TEXT)
    assert rows == [
        [str(len(TEXT)), "Defl:N", str(a.compress_size), f"{ratio}%", "2020-05-17", "13:45",
         f"{a.CRC:08x}", "a.txt"],
        [str(len(BINARY)), "Stored", str(len(BINARY)), "0%", "2020-05-17", "13:45",
         f"{b.CRC:08x}", "b.bin"],
    ]
    total = len(TEXT) + len(BINARY)
    packed = a.compress_size + len(BINARY)
    assert out[-1].split() == [str(total), str(packed), f"{(total - packed) * 100 // total}%",
                               "2", "files"]


def test_extract_everything(vurt, work):
    sample(work / "s.zip")
    r = vurt("s.zip")
    assert r.code == OK, r
    assert lines(r.stdout) == ["Archive:  s.zip", "  inflating: a.txt", "   creating: dir/",
                               " extracting: dir/b.bin", "  inflating: dir/empty"]
    assert (work / "a.txt").read_bytes() == TEXT
    assert (work / "dir/b.bin").read_bytes() == BINARY
    assert (work / "dir/empty").read_bytes() == b""
    # The MS-DOS time is local time; these runs have TZ=UTC.
    assert (work / "a.txt").stat().st_mtime == 1589723130  # 2020-05-17 13:45:30
    assert (work / "dir").stat().st_mtime == 1589723130


def test_existing_files_kept_unless_overwrite(vurt, work):
    sample(work / "s.zip")
    (work / "a.txt").write_bytes(b"mine")
    r = vurt("-q", "s.zip")
    assert r.code == WARNING, r
    assert lines(r.stderr) == ["vurt warning: a.txt: exists, not overwritten (use -o)"]
    assert (work / "a.txt").read_bytes() == b"mine"
    assert (work / "dir/b.bin").read_bytes() == BINARY
    r = vurt("-qo", "s.zip")
    assert r.code == OK, r
    assert (work / "a.txt").read_bytes() == TEXT


def test_overwrite_does_not_write_through_hard_link(vurt, work):
    sample(work / "s.zip")
    outside = work / "outside.txt"
    outside.write_bytes(b"keep me")
    (work / "out").mkdir()
    os.link(outside, work / "out/a.txt")
    r = vurt("-qo", "-d", "out", "s.zip", "a.txt")
    assert r.code == OK, r
    assert (work / "out/a.txt").read_bytes() == TEXT
    assert outside.read_bytes() == b"keep me"


def test_selected_names_and_pipe(vurt, work):
    sample(work / "s.zip")
    r = vurt("-d", "x", "s.zip", "dir/*.bin", "nothing*")
    assert r.code == WARNING, r
    assert lines(r.stderr) == ["vurt warning: nothing* not matched"]
    assert sorted(p.relative_to(work / "x").as_posix() for p in (work / "x").rglob("*")) == \
        ["dir", "dir/b.bin"]
    r = vurt("-p", "s.zip", "a.txt", "dir/b.bin")
    assert r.code == OK, r
    assert r.out == TEXT + BINARY
    assert r.err == b""
    # Case-sensitive unless -C.
    assert vurt("-p", "s.zip", "A.TXT").code == WARNING
    r = vurt("-pC", "s.zip", "A.TXT")
    assert (r.code, r.out) == (OK, TEXT)


def ut_extra(seconds):
    return struct.pack("<HHBi", 0x5455, 5, 1, seconds)


def test_times_and_read_only(vurt, work):
    make_zip(work / "t.zip", [
        (info("stamped", extra=ut_extra(1_000_000_000)), b"x", zipfile.ZIP_STORED),
        (info("dostime", date_time=(1999, 12, 31, 23, 59, 58)), b"y", zipfile.ZIP_STORED),
        (info("ro.txt", create_system=0, external_attr=0x21), b"z", zipfile.ZIP_STORED),
        (info("rw.txt", create_system=0, external_attr=0x20), b"w", zipfile.ZIP_STORED),
        (info("unix", create_system=3, external_attr=0o640 << 16), b"u", zipfile.ZIP_STORED),
    ])
    r = vurt("-q", "-d", "out", "t.zip")
    assert r.code == OK, r
    out = work / "out"
    assert (out / "stamped").stat().st_mtime == 1_000_000_000
    assert (out / "dostime").stat().st_mtime == 946684798  # 1999-12-31 23:59:58 UTC
    assert not (out / "ro.txt").stat().st_mode & 0o222
    assert (out / "rw.txt").stat().st_mode & stat.S_IWUSR
    assert stat.S_IMODE((out / "unix").stat().st_mode) == 0o640


UNSAFE = ["/abs/evil", "../evil", "a/../../evil", "a/b/../../../evil", "..\\evil", "./../evil"]


def test_unsafe_names_refused(vurt, work):
    (work / "out").mkdir()
    names = [n.replace("/abs", str(work / "abs")) for n in UNSAFE]
    make_zip(work / "u.zip", [(n, b"bad", zipfile.ZIP_STORED) for n in names] +
             [("fine.txt", b"good", zipfile.ZIP_STORED)])
    r = vurt("-q", "-d", "out", "u.zip")
    assert r.code == WARNING, r
    warnings = lines(r.stderr)
    assert len(warnings) == len(names)
    for n, w in zip(names, warnings):
        assert w.startswith(f"vurt warning: {n}: skipped: "), w
    assert (work / "out/fine.txt").read_bytes() == b"good"
    # Nothing appeared anywhere but in the target directory.
    assert sorted(p.name for p in work.iterdir()) == ["out", "u.zip"]
    assert sorted(p.name for p in (work / "out").rglob("*")) == ["fine.txt"]


def test_symlink_in_target_path_refused(vurt, work):
    outside = work / "outside"
    outside.mkdir()
    (work / "out").mkdir()
    os.symlink(outside, work / "out/link")
    os.symlink(outside / "target.txt", work / "out/leaf")
    make_zip(work / "s.zip", [
        ("link/x", b"bad", zipfile.ZIP_STORED),
        ("link/sub/y", b"bad", zipfile.ZIP_STORED),
        ("link/newdir/", b"", zipfile.ZIP_STORED),
        ("leaf", b"bad", zipfile.ZIP_STORED),
        ("ok/z", b"good", zipfile.ZIP_STORED),
    ])
    for options in ("-q", "-qo"):
        r = vurt(options, "-d", "out", "s.zip")
        assert r.code == WARNING, r
        refused = lines(r.stderr)
        assert [w.split(":")[0] for w in refused] == ["vurt warning"] * 4
        assert all("symbolic link" in w for w in refused), refused
        assert list(outside.iterdir()) == []
        assert (work / "out/ok/z").read_bytes() == b"good"
        assert (work / "out/leaf").is_symlink()


def test_symlink_made_by_the_archive_itself(vurt, work):
    """An earlier run extracted "link" as a symbolic link on disk (as some
    extractors do); a later entry "link/x" must not go through it."""
    outside = work / "outside"
    outside.mkdir()
    (work / "out").mkdir()
    os.symlink("../outside", work / "out/link")
    make_zip(work / "s.zip", [("link/x", b"bad", zipfile.ZIP_DEFLATED)])
    r = vurt("-d", "out", "s.zip")
    assert r.code == WARNING, r
    assert "would be written through the symbolic link link" in r.stderr
    assert not (outside / "x").exists()


def patch_both_headers(data, name, offset_in_local, offset_in_central, value_bytes):
    raw = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        zi = z.getinfo(name)
    raw[zi.header_offset + offset_in_local:zi.header_offset + offset_in_local +
        len(value_bytes)] = value_bytes
    # This entry's central header, found by its name.
    pos = raw.find(b"PK\x01\x02")
    while pos >= 0:
        n = struct.unpack_from("<H", raw, pos + 28)[0]
        if bytes(raw[pos + 46:pos + 46 + n]) == name.encode():
            raw[pos + offset_in_central:pos + offset_in_central + len(value_bytes)] = value_bytes
            break
        pos = raw.find(b"PK\x01\x02", pos + 4)
    return bytes(raw)


@pytest.mark.parametrize("local_off, central_off, value, message", [
    (8, 10, struct.pack("<H", 12), "compression method 12 not supported"),
    (6, 8, struct.pack("<H", 1), "encrypted entry, not supported"),
])
def test_unsupported_entries_reported(vurt, work, local_off, central_off, value, message):
    data = sample(work / "s.zip").read_bytes()
    (work / "p.zip").write_bytes(patch_both_headers(data, "a.txt", local_off, central_off, value))
    r = vurt("-t", "p.zip")
    assert r.code == UNSUPPORTED, r
    assert [l.split(None, 2)[2] for l in lines(r.stdout) if "a.txt" in l] == [message]
    r = vurt("-q", "-d", "out", "p.zip")
    assert r.code == UNSUPPORTED, r
    assert lines(r.stderr) == [f"vurt warning: a.txt: skipped: {message}"]
    assert not (work / "out/a.txt").exists()
    assert (work / "out/dir/b.bin").read_bytes() == BINARY


def test_bogus_sizes_are_bounded(vurt, work):
    """Sizes that claim gigabytes never make vurt allocate or write them."""
    data = make_zip(work / "s.zip", [("big", TEXT, zipfile.ZIP_DEFLATED)]).read_bytes()
    huge = struct.pack("<I", 0xFFFFFFF0)
    # Uncompressed size in both headers: the inflater stops at the real end.
    patched = patch_both_headers(data, "big", 22, 24, huge)
    (work / "u.zip").write_bytes(patched)
    r = vurt("-t", "u.zip")
    assert r.code == DAMAGED, r
    assert "size 9000, should be 4294967280" in r.stdout
    # Compressed size in both headers: the data would run past the directory.
    patched = patch_both_headers(data, "big", 18, 20, huge)
    (work / "c.zip").write_bytes(patched)
    r = vurt("-q", "-d", "out", "c.zip")
    assert r.code == DAMAGED, r
    assert "entry data runs into the central directory" in r.stderr
    assert not (work / "out/big").exists()


@pytest.mark.parametrize("args, code", [
    ([], USAGE),
    (["-x", "a.zip"], USAGE),
    (["-t", "-l", "a.zip"], USAGE),
    (["-d"], USAGE),
])
def test_usage_errors(vurt, work, args, code):
    r = vurt(*args)
    assert r.code == code, r
    assert lines(r.stderr)[-1] == 'vurt: try "vurt -h" for help'


def test_help(vurt, work):
    r = vurt("-h")
    assert r.code == OK
    assert r.stdout.startswith("vurt - tests, lists and extracts ZIP archives\n")
    assert "  9   archive missing, unreadable, or not a ZIP archive" in r.stdout


def test_target_directory_made_with_parents(vurt, work):
    sample(work / "s.zip")
    r = vurt("-q", "-d", "new/deeper/out/", "s.zip")
    assert r.code == OK, r
    assert (work / "new/deeper/out/dir/b.bin").read_bytes() == BINARY
    (work / "file").write_bytes(b"")
    r = vurt("-q", "-d", "file/out", "s.zip")
    assert r.code == 4, r
    assert r.stderr.startswith("vurt: cannot use directory file/out: ")


def test_control_bytes_in_names_not_printed(vurt, work):
    make_zip(work / "c.zip", [(info("\x1b[2Jred\r.txt", comment=b"\x1b]0;title\x07"), b"x",
                               zipfile.ZIP_STORED)], comment=b"one\r\n\x1b[5mtwo")
    for args in (["-t"], ["-l"], ["-d", "out"]):
        r = vurt(*args, "c.zip")
        assert r.code == OK, r
        assert "\x1b" not in r.stdout
        assert "?[2Jred?.txt" in r.stdout, r
    listing = vurt("-l", "c.zip").stdout.split("\n")
    assert listing[1:3] == ["one\r", "?[5mtwo"]
    assert "  ?]0;title?" in listing
    assert (work / "out/\x1b[2Jred\r.txt").read_bytes() == b"x"


WRITE = 4


def raw_zip(entries, comment=b""):
    """An archive built byte by byte from (name, data, method, fields): the
    fields override what goes into both headers (crc, csize, usize, flags,
    offset: the central header's local header offset)."""
    body, central = b"", b""
    for name, data, method, fields in entries:
        raw_name = name if isinstance(name, bytes) else name.encode("latin-1")
        packed = data
        if method == zipfile.ZIP_DEFLATED:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        crc = fields.get("crc", zlib.crc32(data))
        csize = fields.get("csize", len(packed))
        usize = fields.get("usize", len(data))
        flags = fields.get("flags", 0)
        offset = fields.get("offset", len(body))
        if "packed" in fields:
            packed = fields["packed"]
        body += struct.pack("<IHHHIIIIHH", 0x04034B50, 20, flags, method, 0x50AF6DBF, crc, csize,
                            usize, len(raw_name), 0) + raw_name + packed
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 20, 20, flags, method,
                               0x50AF6DBF, crc, csize, usize, len(raw_name), 0, 0, 0, 0, 0,
                               offset) + raw_name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                      len(body), len(comment))
    return body + central + end + comment


def tree(root):
    """Every path below root, links not followed, as sorted relative names."""
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


def deflated(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# Entries whose data does not hold what their headers say: (fields, message).
BAD_DATA = [
    pytest.param({"crc": 0x12345678}, "bad CRC", id="crc"),
    pytest.param({"usize": len(TEXT) + 1}, "size 9000, should be 9001", id="size-larger"),
    pytest.param({"usize": len(TEXT) - 1}, "inflates to more than its size", id="size-smaller"),
    pytest.param({"packed": deflated(TEXT)[:40], "csize": 40}, "compressed data ends early",
                 id="stream-cut"),
    pytest.param({"packed": deflated(TEXT) + b"junk", "csize": len(deflated(TEXT)) + 4},
                 "compressed data ends before its recorded size", id="bytes-behind-stream"),
]


@pytest.mark.parametrize("fields, message", BAD_DATA)
def test_bad_data_leaves_no_file(vurt, work, fields, message):
    """A file whose data fails its check is reported and removed: nothing on
    disk looks like a good copy of it.  The other entries are extracted."""
    (work / "b.zip").write_bytes(raw_zip([
        ("bad.txt", TEXT, zipfile.ZIP_DEFLATED, fields),
        ("sub/good.bin", BINARY, zipfile.ZIP_STORED, {}),
    ]))
    r = vurt("-t", "b.zip")
    assert r.code == DAMAGED, r
    assert message in r.stdout
    r = vurt("-q", "-d", "out", "b.zip")
    assert r.code == DAMAGED, r
    assert lines(r.stderr)[0].startswith("vurt error: bad.txt: " + message), r
    assert tree(work / "out") == ["sub", "sub/good.bin"]
    assert (work / "out/sub/good.bin").read_bytes() == BINARY
    # No more than the recorded size ever comes out, even to a pipe.
    r = vurt("-p", "b.zip", "bad.txt")
    assert r.code == DAMAGED, r
    assert len(r.out) <= fields.get("usize", len(TEXT))


@pytest.mark.parametrize("fields, message", BAD_DATA)
def test_overwrite_with_bad_data_keeps_old_file(vurt, work, fields, message):
    """With -o a bad entry does not cost the file it was to replace: that one
    stays byte for byte, with its inode, mode and time, and nothing else is
    left in its directory."""
    (work / "b.zip").write_bytes(raw_zip([
        ("bad.txt", TEXT, zipfile.ZIP_DEFLATED, fields),
        ("sub/good.bin", BINARY, zipfile.ZIP_STORED, {}),
    ]))
    (work / "out").mkdir()
    old = work / "out/bad.txt"
    old.write_bytes(BINARY)
    old.chmod(0o604)
    os.utime(old, (1_100_000_000, 1_100_000_000))
    os.link(old, work / "elsewhere")
    before = old.stat()
    r = vurt("-qo", "-d", "out", "b.zip")
    assert r.code == DAMAGED, r
    assert lines(r.stderr)[0].startswith("vurt error: bad.txt: " + message), r
    assert tree(work / "out") == ["bad.txt", "sub", "sub/good.bin"]
    assert old.read_bytes() == BINARY
    after = old.stat()
    assert (after.st_ino, after.st_mode, after.st_mtime_ns, after.st_nlink) == \
        (before.st_ino, before.st_mode, before.st_mtime_ns, 2)
    assert (work / "out/sub/good.bin").read_bytes() == BINARY


# A good entry over an existing file: (id, entry fields, mode it ends with,
# None for that of a new file under the umask).
REPLACED = [
    ("ms-dos", {"create_system": 0, "external_attr": 0x20}, None),
    ("unix-mode", {"create_system": 3, "external_attr": 0o750 << 16}, 0o750),
    ("read-only", {"create_system": 0, "external_attr": 0x01}, "read-only"),
]


@pytest.mark.parametrize("fields, mode", [r[1:] for r in REPLACED], ids=[r[0] for r in REPLACED])
def test_overwrite_with_good_data_replaces_file(vurt, work, fields, mode):
    """-o puts the new file in place with the entry's content, time and mode;
    a hard link elsewhere to the old file keeps the old content."""
    make_zip(work / "g.zip", [(info("a.txt", **fields), TEXT, zipfile.ZIP_DEFLATED)])
    (work / "out").mkdir()
    old = work / "out/a.txt"
    old.write_bytes(b"old content")
    old.chmod(0o600)
    os.link(old, work / "elsewhere")
    r = vurt("-qo", "-d", "out", "g.zip")
    assert r.code == OK, r
    assert r.stderr == ""
    assert tree(work / "out") == ["a.txt"]
    assert old.read_bytes() == TEXT
    assert old.stat().st_mtime == 1589723130  # 2020-05-17 13:45:30 UTC
    assert old.stat().st_nlink == 1
    umask = os.umask(0)
    os.umask(umask)
    if mode is None:
        mode = 0o666 & ~umask
    elif mode == "read-only":
        mode = 0o444 & ~umask
    assert stat.S_IMODE(old.stat().st_mode) == mode
    assert (work / "elsewhere").read_bytes() == b"old content"


def test_bad_stored_data_leaves_no_file(vurt, work):
    (work / "b.zip").write_bytes(raw_zip([("s.bin", BINARY, zipfile.ZIP_STORED,
                                           {"crc": 1})]))
    r = vurt("-q", "-d", "out", "b.zip")
    assert r.code == DAMAGED, r
    assert tree(work / "out") == []


def test_overlapping_entries_refused(vurt, work):
    """Entries sharing bytes: each is read once at most, so a small file
    cannot inflate to many times its data."""
    big = b"\0" * 1_000_000
    # The same local header named by many central headers.
    one = raw_zip([("a", big, zipfile.ZIP_DEFLATED, {})])
    cd_at = one.index(b"PK\x01\x02")
    end_at = one.index(b"PK\x05\x06")
    header = one[cd_at:end_at]
    n = 40
    (work / "same.zip").write_bytes(
        one[:cd_at] + header * n +
        struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(header) * n, cd_at, 0))
    r = vurt("-tq", "same.zip")
    assert r.code == DAMAGED, r
    assert lines(r.stdout)[-1] == f"{n - 1} errors in same.zip"
    assert r.stdout.count("overlaps another entry's header or data") == n - 1
    r = vurt("-pq", "same.zip")
    assert r.code == DAMAGED, r
    assert r.out == big
    # One entry's stored data holds a whole other entry, header and all.
    inner = raw_zip([("inner", TEXT, zipfile.ZIP_DEFLATED, {})])
    inner_entry = inner[:inner.index(b"PK\x01\x02")]
    outer_header = struct.pack("<IHHHIIIIHH", 0x04034B50, 10, 0, 0, 0, zlib.crc32(inner_entry),
                               len(inner_entry), len(inner_entry), 5, 0) + b"outer"
    body = outer_header + inner_entry
    central = b""
    for name, method, crc, csize, usize, offset in [
            (b"outer", 0, zlib.crc32(inner_entry), len(inner_entry), len(inner_entry), 0),
            (b"inner", 8, zlib.crc32(TEXT), len(deflated(TEXT)), len(TEXT), len(outer_header))]:
        central += struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, crc,
                               csize, usize, len(name), 0, 0, 0, 0, 0, offset) + name
    (work / "nest.zip").write_bytes(body + central + struct.pack(
        "<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(central), len(body), 0))
    r = vurt("-t", "nest.zip")
    assert r.code == DAMAGED, r
    assert "testing: outer                    OK" in r.stdout
    assert "testing: inner                    overlaps another entry's header or data" in r.stdout
    r = vurt("-q", "-d", "out", "nest.zip")
    assert r.code == DAMAGED, r
    assert tree(work / "out") == ["outer"]
    # Asked for alone, the inner entry is read: nothing else took its bytes.
    assert vurt("-tq", "nest.zip", "inner").code == OK


@pytest.mark.parametrize("order", [(3, 2, 1, 0), (2, 0, 3, 1)], ids=["reversed", "shuffled"])
def test_central_directory_out_of_file_order(vurt, work, order):
    """Entries that lie back to back, listed by the central directory in
    another order than the file's: an entry then ends exactly where one
    already read begins, which is no overlap."""
    files = [(f"f{i}.txt", b"file %d\n" % i * (50 + i)) for i in range(4)]
    with zipfile.ZipFile(work / "r.zip", "w") as z:
        for i, (name, data) in enumerate(files):
            z.writestr(info(name), data,
                       zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
        z.filelist = [z.filelist[i] for i in order]
    listed = [files[i][0] for i in order]
    with zipfile.ZipFile(work / "r.zip") as z:
        assert z.namelist() == listed
        offsets = sorted(i.header_offset for i in z.infolist())
        assert offsets == [i.header_offset for i in sorted(z.infolist(), key=lambda i: i.filename)]
    r = vurt("-t", "r.zip")
    assert r.code == OK, r
    assert [l.split() for l in lines(r.stdout)[1:-1]] == [["testing:", n, "OK"] for n in listed]
    r = vurt("-q", "-d", "out", "r.zip")
    assert r.code == OK, r
    assert {p.name: p.read_bytes() for p in (work / "out").iterdir()} == dict(files)
    r = vurt("-pq", "r.zip")
    assert r.code == OK, r
    assert r.out == b"".join(files[i][1] for i in order)


def test_fifo_archive_not_waited_on(vurt_path, work):
    os.mkfifo(work / "f.zip")
    r = run_prog(vurt_path, ["-t", "f.zip"], work, env=clean_env(), timeout=20)
    assert r.code == NO_ARCHIVE, r
    assert lines(r.stderr) == ["vurt: f.zip: not a regular file"]


def zip64_archives():
    """Python's zipfile writing ZIP64 blocks for small entries: in the local
    header only (seekable), and with a 24-byte data descriptor (unseekable)."""
    seekable = io.BytesIO()
    with zipfile.ZipFile(seekable, "w") as z:
        with z.open(info("z.txt", compress_type=zipfile.ZIP_DEFLATED), "w",
                    force_zip64=True) as f:
            f.write(TEXT)
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as z:
        with z.open(info("z.txt", compress_type=zipfile.ZIP_DEFLATED), "w",
                    force_zip64=True) as f:
            f.write(TEXT)
    return {"local.zip": seekable.getvalue(), "descriptor.zip": bytes(sink.data)}


def test_zip64_blocks_of_small_entries_read(vurt, work):
    for name, data in zip64_archives().items():
        assert data.count(b"\x01\x00\x10\x00") >= 1, name  # a ZIP64 block of 16 bytes
        (work / name).write_bytes(data)
        r = vurt("-t", name)
        assert r.code == OK, (name, r)
        r = vurt("-p", name)
        assert (r.code, r.out) == (OK, TEXT), name
    # Local 32-bit sizes marked as held by the block (some writers keep them
    # there even when they fit): the block's values are read, and checked.
    data = bytearray(zip64_archives()["local.zip"])
    data[18:26] = b"\xff" * 8
    (work / "marked.zip").write_bytes(bytes(data))
    assert vurt("-tq", "marked.zip").code == OK
    block = data.index(b"\x01\x00\x10\x00")
    for at in (block + 4, block + 12):
        bad = bytearray(data)
        bad[at] ^= 1
        (work / "bad.zip").write_bytes(bytes(bad))
        r = vurt("-t", "bad.zip")
        assert r.code == DAMAGED, r
        assert "local and central headers disagree on the sizes" in r.stdout
    # A block too short for the sizes it is said to hold.
    short = bytearray(data)
    short[block + 2] = 8
    (work / "short.zip").write_bytes(bytes(short))
    r = vurt("-t", "short.zip")
    assert r.code == DAMAGED, r


def zip64_zip(entries, hole=0, comment=b""):
    """An archive with every ZIP64 record, built byte by byte: each entry
    (name, data, method) has its sizes (and in the central header its offset)
    marked 0xFFFFFFFF and held in a ZIP64 extra field, and the end record's
    count, size and offset are marked and held in a ZIP64 end record with its
    locator.  `hole` zero bytes stand in front and are counted by the
    offsets (a sparse file makes offsets past 4 GiB cheap).  Returns the bytes
    behind the hole and the positions of the records in them."""
    body, central = [], []
    at = hole
    for name, data, method in entries:
        raw_name = name.encode()
        packed = deflated(data) if method == zipfile.ZIP_DEFLATED else data
        crc = zlib.crc32(data)
        local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(packed))
        body.append(struct.pack("<IHHHIIIIHH", 0x04034B50, 45, 0, method, 0x50AF6DBF, crc,
                                0xFFFFFFFF, 0xFFFFFFFF, len(raw_name), len(local_extra)) +
                    raw_name + local_extra + packed)
        central_extra = struct.pack("<HHQQQ", 1, 24, len(data), len(packed), at)
        central.append(struct.pack("<IHHHHIIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, method,
                                   0x50AF6DBF, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(raw_name),
                                   len(central_extra), 0, 0, 0, 0o100644 << 16, 0xFFFFFFFF) +
                       raw_name + central_extra)
        at += len(body[-1])
    body, central = b"".join(body), b"".join(central)
    central_at = hole + len(body)
    record_at = central_at + len(central)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, len(entries), len(entries),
                         len(central), central_at)
    locator = struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                      len(comment)) + comment
    data = body + central + record + locator + end
    return data, {"central": len(body), "record": record_at - hole,
                  "locator": record_at - hole + len(record),
                  "end": record_at - hole + len(record) + len(locator)}


def peers_test(work, name):
    """Python's zipfile and 7-Zip must call the archive good."""
    with zipfile.ZipFile(work / name) as z:
        assert z.testzip() is None
        names = z.namelist()
    seven = subprocess.run(["7z", "t", name], cwd=work, capture_output=True)
    assert seven.returncode == 0, seven.stdout[-600:]
    return names


def test_zip64_records_read(vurt, work):
    """Sizes and offsets held in ZIP64 extra fields, and the end in a ZIP64
    end record, as 7-Zip and Python's zipfile read them."""
    entries = [("z.txt", TEXT, zipfile.ZIP_DEFLATED), ("dir/b.bin", BINARY, zipfile.ZIP_STORED),
               ("empty", b"", zipfile.ZIP_STORED)]
    data, _ = zip64_zip(entries, comment=b"sixty-four")
    (work / "z64.zip").write_bytes(data)
    assert peers_test(work, "z64.zip") == ["z.txt", "dir/b.bin", "empty"]
    r = vurt("-t", "z64.zip")
    assert r.code == OK, r
    assert lines(r.stdout)[-1] == "No errors detected in z64.zip."
    r = vurt("-l", "z64.zip")
    assert r.code == OK, r
    rows = [l.split()[:3] for l in lines(r.stdout) if l.endswith(("z.txt", "b.bin", "empty"))]
    assert rows == [[str(len(TEXT)), "Defl:N", str(len(deflated(TEXT)))],
                    [str(len(BINARY)), "Stored", str(len(BINARY))], ["0", "Stored", "0"]]
    assert "sixty-four" in r.stdout
    r = vurt("-q", "-d", "out", "z64.zip")
    assert r.code == OK, r
    assert (work / "out/z.txt").read_bytes() == TEXT
    assert (work / "out/dir/b.bin").read_bytes() == BINARY
    # With a stub in front that the offsets do not count, as the peers read it.
    (work / "stub.zip").write_bytes(b"JM\x01\x00" + data)
    r = vurt("-t", "stub.zip")
    assert r.code == OK, r
    assert "4 bytes in front of the archive data" in r.stderr


def test_zip64_more_than_65535_entries(vurt, work):
    count = 70000
    data, _ = zip64_zip([(f"d{i // 1000}/e{i}", b"", zipfile.ZIP_STORED) for i in range(count)])
    (work / "many.zip").write_bytes(data)
    assert len(peers_test(work, "many.zip")) == count
    r = vurt("-tq", "many.zip")
    assert (r.code, lines(r.stdout)) == (OK, ["No errors detected in many.zip."]), r
    r = vurt("-lq", "many.zip")
    assert r.code == OK, r
    assert lines(r.stdout)[-1].split() == ["0", "0", "0%", f"{count}", "files"]
    r = vurt("-q", "-d", "out", "many.zip", "d69/*")
    assert r.code == OK, r
    assert len(list((work / "out/d69").iterdir())) == 1000


def test_zip64_offsets_past_4_gib(vurt, work):
    """An entry whose local header lies past 4 GiB, behind a sparse hole: its
    offset and the directory's live in the ZIP64 records only."""
    hole = (1 << 32) + 12345
    data, _ = zip64_zip([("far.txt", TEXT, zipfile.ZIP_DEFLATED)], hole=hole)
    with open(work / "far.zip", "wb") as f:
        f.truncate(hole)
        f.seek(hole)
        f.write(data)
    with zipfile.ZipFile(work / "far.zip") as z:
        assert z.getinfo("far.txt").header_offset == hole
        assert z.read("far.txt") == TEXT
    r = vurt("-t", "far.zip")
    assert r.code == OK, r
    assert "in front of" not in r.stderr
    r = vurt("-p", "far.zip")
    assert (r.code, r.out) == (OK, TEXT)


def test_zip64_huge_directory_claim_in_a_sparse_file(vurt, work):
    """A ZIP64 end record claiming a directory of 5 GiB (a hole) and as many
    entries as it could hold: damaged, found by reading, not by reserving
    memory for a hundred million entries first."""
    data, at = zip64_zip([("a", b"x", zipfile.ZIP_STORED)])
    head = data[:at["record"]]
    hole = 5 << 30
    size = len(head) - at["central"] + hole
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, size // 46, size // 46,
                         size, at["central"])
    tail = record + struct.pack("<IIQI", 0x07064B50, 0, len(head) + hole, 1) + \
        data[at["end"]:]
    with open(work / "huge.zip", "wb") as f:
        f.write(head)
        f.truncate(len(head) + hole)
        f.seek(len(head) + hole)
        f.write(tail)
    r = vurt("-t", "huge.zip")
    assert r.code == DAMAGED, r
    assert lines(r.stderr) == [f"vurt: huge.zip: central directory ends after 1 of {size // 46} "
                               "entries"]


def test_zip64_streamed_by_bsdtar(vurt, work):
    """bsdtar writing to a pipe with ZIP64: a local ZIP64 field of zeros and
    24-byte data descriptors."""
    (work / "src").mkdir()
    (work / "src/t.txt").write_bytes(TEXT)
    (work / "src/b.bin").write_bytes(BINARY)
    made = subprocess.run("bsdtar -c --format zip --options zip:zip64 -f - t.txt b.bin | cat",
                          shell=True, cwd=work / "src", capture_output=True)
    assert made.returncode == 0, made
    (work / "b64.zip").write_bytes(made.stdout)
    r = vurt("-t", "b64.zip")
    assert r.code == OK, r
    r = vurt("-q", "-d", "out", "b64.zip")
    assert r.code == OK, r
    assert (work / "out/t.txt").read_bytes() == TEXT
    assert (work / "out/b.bin").read_bytes() == BINARY


def patched(data, at, fmt, *values):
    raw = bytearray(data)
    struct.pack_into(fmt, raw, at, *values)
    return bytes(raw)


def damaged_zip64():
    """(archive bytes, status, message) for ZIP64 records that are wrong."""
    entries = [("z.txt", TEXT, zipfile.ZIP_DEFLATED), ("b.bin", BINARY, zipfile.ZIP_STORED)]
    data, at = zip64_zip(entries)
    first_extra = at["central"] + 46 + len("z.txt")
    return [
        pytest.param(patched(data, at["locator"] + 8, "<Q", 1 << 40), DAMAGED,
                     "the ZIP64 locator points outside the archive", id="locator-outside"),
        pytest.param(patched(data, at["locator"] + 8, "<Q", 7), DAMAGED,
                     "no ZIP64 end record where the locator says", id="locator-wrong"),
        pytest.param(patched(data, at["record"] + 24, "<Q", 3), DAMAGED,
                     "the ZIP64 end record's two entry counts differ", id="counts-differ"),
        pytest.param(patched(data, at["record"] + 24, "<QQ", 3, 3), DAMAGED,
                     "central directory ends after 2 of 3 entries", id="count-too-large"),
        pytest.param(patched(data, at["record"] + 24, "<QQ", 1 << 62, 1 << 62), DAMAGED,
                     f"the central directory is too small for {1 << 62} entries",
                     id="count-huge"),
        pytest.param(patched(data, at["end"] + 8, "<HH", 5, 5), DAMAGED,
                     "the end record and the ZIP64 end record disagree on the entry count",
                     id="classic-count"),
        pytest.param(patched(data, at["record"] + 40, "<Q", 1 << 50), DAMAGED,
                     "the central directory is larger than the space before the end record",
                     id="size-huge"),
        pytest.param(patched(data, at["record"] + 4, "<Q", 1 << 40), DAMAGED,
                     "the ZIP64 end record's size does not fit before its locator",
                     id="record-size"),
        pytest.param(patched(data, first_extra + 2, "<H", 20), DAMAGED,
                     "entry 1 has a ZIP64 extra field too short for its marked fields",
                     id="extra-short"),
        pytest.param(patched(data, first_extra, "<H", 0x9999), DAMAGED,
                     "entry 1 has fields marked for a ZIP64 extra field, but none is there",
                     id="extra-missing"),
        pytest.param(patched(data, at["locator"] + 16, "<I", 2), UNSUPPORTED,
                     "archives split over several disks are not supported", id="disks"),
        pytest.param(patched(data, first_extra + 4 + 16, "<Q", 1 << 45), DAMAGED,
                     None, id="offset-huge"),
    ]


@pytest.mark.parametrize("data, code, message", damaged_zip64())
def test_zip64_damaged_records(vurt, work, data, code, message):
    (work / "d.zip").write_bytes(data)
    r = vurt("-t", "d.zip")
    assert r.code == code, r
    if message is None:
        assert "local header offset points past the entry data" in r.stdout
    else:
        assert lines(r.stderr) == [f"vurt: d.zip: {message}"]


# Names that would leave the target directory, in every spelling: each is
# refused with a warning and nothing is written anywhere.  ("@" stands for the
# test's own directory, to make absolute names that would really land.)
ESCAPES = [
    ("../e", "name holds a \"..\" component"),
    ("..\\e", "name holds a \"..\" component"),
    ("a\\..\\..\\e", "name holds a \"..\" component"),
    ("a/..\\..\\e", "name holds a \"..\" component"),
    ("a/../../e", "name holds a \"..\" component"),
    ("./../e", "name holds a \"..\" component"),
    ("sub/./../../e", "name holds a \"..\" component"),
    ("..", "name holds a \"..\" component"),
    ("../", "name holds a \"..\" component"),
    ("a/..", "name holds a \"..\" component"),
    ("..\\", "name holds a \"..\" component"),
    ("/@/e", "absolute path"),
    ("\\@\\e", "absolute path"),
    ("x\0/../../e", "name holds a NUL byte"),
    ("e\0", "name holds a NUL byte"),
    ("", "empty name"),
    ("/", "absolute path"),
]


@pytest.mark.parametrize("name, reason", ESCAPES, ids=[repr(n) for n, _ in ESCAPES])
def test_escaping_names_refused(vurt, work, name, reason):
    name = name.replace("@", str(work).lstrip("/"))
    (work / "out").mkdir()
    (work / "n.zip").write_bytes(raw_zip([(name, b"bad", zipfile.ZIP_STORED, {}),
                                          ("ok", b"good", zipfile.ZIP_STORED, {})]))
    for options in ("-q", "-qo"):
        r = vurt(options, "-d", "out", "n.zip")
        assert r.code == WARNING, r
        shown = name.replace("\0", "?")
        assert lines(r.stderr) == [f"vurt warning: {shown}: skipped: {reason}"], r
        assert tree(work) == ["n.zip", "out", "out/ok"]
    # Testing and piping do not make files, so the name does not matter there.
    assert vurt("-tq", "n.zip").code == OK


@pytest.mark.parametrize("name", ["./", ".", ".//./"])
def test_entry_naming_the_target_itself_passed_over(vurt, work, name):
    (work / "n.zip").write_bytes(raw_zip([(name, b"", zipfile.ZIP_STORED, {}),
                                          ("ok", b"good", zipfile.ZIP_STORED, {})]))
    r = vurt("-q", "-d", "out", "n.zip")
    assert (r.code, r.err) == (OK, b""), r
    assert tree(work / "out") == ["ok"]


# Names that look odd but stay inside: where each one lands.
INSIDE = [
    ("C:e", "C:e"),
    ("C:\\e", "C:\\e"),
    ("a//b", "a/b"),
    ("./x", "x"),
    ("a/./b", "a/b"),
    ("...", "..."),
    ("..e", "..e"),
    ("e..", "e.."),
    ("a/.../b", "a/.../b"),
]


@pytest.mark.parametrize("name, path", INSIDE, ids=[n for n, _ in INSIDE])
def test_odd_names_land_inside(vurt, work, name, path):
    (work / "n.zip").write_bytes(raw_zip([(name, b"data", zipfile.ZIP_STORED, {})]))
    r = vurt("-q", "-d", "out", "n.zip")
    assert r.code == OK, r
    assert (work / "out" / path).read_bytes() == b"data"
    assert [p for p in tree(work) if not p.startswith("out")] == ["n.zip"]


def _outside_link(work):
    (work / "outside").mkdir()
    os.symlink(work / "outside", work / "out/link")


def _dangling_leaf(work):
    os.symlink(work / "outside-file", work / "out/f")


def _directory_named_f(work):
    (work / "out/f").mkdir()


def _read_only_f(work):
    (work / "out/f").write_bytes(b"old")
    (work / "out/f").chmod(0o444)


# Entries that meet each other or what is already there:
# (id, entries, setup, options, exit code, files under out with contents,
#  a fragment of the message).
MEETINGS = [
    ("dir-then-file", [("d/", b""), ("d", b"x")], None, "-q", WRITE, {"d": None},
     "d: cannot create: a directory of that name exists"),
    ("file-then-child", [("f", b"x"), ("f/child", b"y")], None, "-q", WRITE, {"f": b"x"},
     "f/child: cannot create: f exists and is not a directory"),
    ("file-then-dir", [("f", b"x"), ("f/", b"")], None, "-q", WRITE, {"f": b"x"},
     "f/: cannot create: f exists and is not a directory"),
    ("duplicate", [("f", b"first"), ("f", b"second")], None, "-q", WARNING, {"f": b"first"},
     "f: exists, not overwritten (use -o)"),
    ("duplicate-o", [("f", b"first"), ("f", b"second")], None, "-qo", OK, {"f": b"second"},
     None),
    ("dir-with-data", [("d/", b"data of a directory")], None, "-q", OK, {"d": None}, None),
    ("over-directory-o", [("f", b"new")], _directory_named_f, "-qo", WRITE, {"f": None},
     "f: cannot create: a directory of that name exists"),
    ("over-read-only-o", [("f", b"new")], _read_only_f, "-qo", OK, {"f": b"new"}, None),
    ("over-read-only", [("f", b"new")], _read_only_f, "-q", WARNING, {"f": b"old"},
     "f: exists, not overwritten"),
    ("dangling-link-leaf-o", [("f", b"new")], _dangling_leaf, "-qo", WARNING, {"f": "link"},
     "f: skipped: would be written through the symbolic link f"),
    ("link-dir-entry", [("link/", b""), ("link/new/", b"")], _outside_link, "-qo", WARNING,
     {"link": "link"}, "link/: skipped: would be written through the symbolic link link"),
]


@pytest.mark.parametrize("entries, setup, options, code, expected, message",
                         [m[1:] for m in MEETINGS], ids=[m[0] for m in MEETINGS])
def test_entries_meeting_existing_paths(vurt, work, entries, setup, options, code, expected,
                                        message):
    (work / "out").mkdir()
    if setup:
        setup(work)
    (work / "m.zip").write_bytes(raw_zip([(n, d, zipfile.ZIP_STORED, {}) for n, d in entries]))
    r = vurt(options, "-d", "out", "m.zip")
    assert r.code == code, r
    if message:
        assert message in r.stderr, r
    else:
        assert r.stderr == "", r
    for path, content in expected.items():
        p = work / "out" / path
        if content is None:
            assert p.is_dir() and not p.is_symlink(), path
        elif content == "link":
            assert p.is_symlink(), path
        else:
            assert p.read_bytes() == content, path
    assert not (work / "outside-file").exists()
    if (work / "outside").exists():
        assert list((work / "outside").iterdir()) == []


def test_target_directory_given_as_link_is_followed(vurt, work):
    """The directory named by -d is the user's choice, a link to it included;
    only links below it are refused."""
    (work / "real").mkdir()
    os.symlink("real", work / "via")
    (work / "s.zip").write_bytes(raw_zip([("sub/f", b"data", zipfile.ZIP_STORED, {})]))
    r = vurt("-q", "-d", "via", "s.zip")
    assert r.code == OK, r
    assert (work / "real/sub/f").read_bytes() == b"data"
    assert (work / "via").is_symlink()


def test_archive_comment_running_past_the_end(vurt, work):
    data = bytearray(make_zip(work / "c.zip", [("a", b"a", zipfile.ZIP_STORED)],
                              comment=b"short").read_bytes())
    data[-7:-5] = struct.pack("<H", 500)
    (work / "c.zip").write_bytes(bytes(data))
    for args in (["-t"], ["-l"], ["-d", "out"]):
        r = vurt(*args, "c.zip")
        assert r.code == DAMAGED, (args, r)
        assert lines(r.stderr) == ["vurt: c.zip: the archive comment runs past the end of the file"]


def test_end_record_inside_data_and_comment(vurt, work):
    """Bytes that look like an end record, in an entry's data or in the
    archive comment, do not take the real one's place."""
    fake = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 7, 7, 1000, 5, 0)
    make_zip(work / "d.zip", [("fake", b"x" * 100 + fake, zipfile.ZIP_STORED),
                              ("next", TEXT, zipfile.ZIP_DEFLATED)], comment=b"plain comment")
    r = vurt("-tq", "d.zip")
    assert r.code == OK, r
    r = vurt("-p", "d.zip", "fake")
    assert r.out == b"x" * 100 + fake
    # In the comment, but not reaching the end of the file: still the real one.
    make_zip(work / "c.zip", [("a", TEXT, zipfile.ZIP_DEFLATED)], comment=fake + b"tail")
    r = vurt("-tq", "c.zip")
    assert r.code == OK, r


# Central headers whose local header offset is wrong: (offset of the second
# entry's local header, message).  The first entry "a" is 20 bytes of stored
# data behind a 31-byte header.
WRONG_OFFSETS = [
    pytest.param(0, "local header names \"a\"", id="at-other-header"),
    pytest.param(40, "no local header where the central directory says", id="inside-data"),
    pytest.param(0x7FFFFFFF, "local header offset points past the entry data", id="past-end"),
    pytest.param(0xFFFFFFF0, "local header offset points past the entry data", id="wraps"),
]


@pytest.mark.parametrize("offset, message", WRONG_OFFSETS)
def test_wrong_local_header_offsets(vurt, work, offset, message):
    (work / "o.zip").write_bytes(raw_zip([("a", b"0123456789" * 2, zipfile.ZIP_STORED, {}),
                                          ("b", b"bbbb", zipfile.ZIP_STORED,
                                           {"offset": offset})]))
    r = vurt("-t", "o.zip")
    assert r.code == DAMAGED, r
    assert f"testing: b                        {message}" in r.stdout
    assert "testing: a                        OK" in r.stdout
    r = vurt("-q", "-d", "out", "o.zip")
    assert r.code == DAMAGED, r
    assert lines(r.stderr) == [f"vurt error: b: {message}"]
    assert tree(work / "out") == ["a"]


def test_long_names_and_deep_paths(vurt, work):
    """A path far deeper than PATH_MAX is made one component at a time; a
    component longer than the system allows is an error for that entry only."""
    deep = "/".join(["d"] * 3000) + "/leaf"
    too_long = "n" * 300
    (work / "l.zip").write_bytes(raw_zip([(deep, b"deep", zipfile.ZIP_STORED, {}),
                                          (too_long, b"x", zipfile.ZIP_STORED, {}),
                                          ("ok", b"fine", zipfile.ZIP_STORED, {})]))
    r = vurt("-q", "-d", "out", "l.zip")
    assert r.code == WRITE, r
    errors = lines(r.stderr)
    assert len(errors) == 1 and errors[0].startswith(f"vurt error: {too_long}: cannot create: ")
    assert (work / "out/ok").read_bytes() == b"fine"
    fd = os.open(work / "out", os.O_RDONLY)
    try:
        for _ in range(3000):
            nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        with os.fdopen(os.open("leaf", os.O_RDONLY, dir_fd=fd), "rb") as f:
            assert f.read() == b"deep"
    finally:
        os.close(fd)
    assert vurt("-tq", "l.zip").code == OK
    remove_chain(work / "out", "d")


def remove_chain(root, name):
    """Removes root/name/name/... however deep, one level at a time from the
    top (a recursive removal runs out of stack and of path length)."""
    top, spare = root / name, root / (name + ".up")
    while (top / name).is_dir():
        os.rename(top / name, spare)
        for entry in os.listdir(top):
            os.unlink(top / entry)
        os.rmdir(top)
        os.rename(spare, top)
    shutil.rmtree(top)


def test_entry_on_another_disk_unsupported(vurt, work):
    """Split archives are not read: an entry that says it starts on another
    disk is unsupported (3), as the end record's disk numbers are."""
    data = bytearray(raw_zip([("a", b"data", zipfile.ZIP_STORED, {})]))
    central = data.index(b"PK\x01\x02")
    data[central + 34:central + 36] = struct.pack("<H", 1)
    (work / "d.zip").write_bytes(bytes(data))
    r = vurt("-t", "d.zip")
    assert r.code == UNSUPPORTED, r
    assert lines(r.stderr) == ["vurt: d.zip: entry 1 starts on another disk"]
    end = data.index(b"PK\x05\x06")
    data[central + 34:central + 36] = b"\0\0"
    data[end + 4:end + 6] = struct.pack("<H", 1)
    (work / "e.zip").write_bytes(bytes(data))
    r = vurt("-t", "e.zip")
    assert r.code == UNSUPPORTED, r
    assert lines(r.stderr) == [
        "vurt: e.zip: archives split over several disks are not supported"]


def interrupt_while_writing(vurt_path, work, args, writing, reset, sig, tries=20):
    """Runs vurt with `args`, sends `sig` as soon as `writing()` says that it
    writes the big entry, and returns (exit status, standard error) of a run
    that the signal stopped.  A run that finished first is checked to have
    written the whole file and is tried again (after `reset()`), so the
    checks of an interrupted run are never skipped."""
    for _ in range(tries):
        reset()
        proc = subprocess.Popen([str(vurt_path)] + args, cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=clean_env())
        deadline = time.monotonic() + 60
        while not writing() and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.0005)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
        if proc.returncode != OK:
            return proc.returncode, err
        assert proc.returncode == OK and err == b"", err
        assert (work / "out/big").stat().st_size == BIG_SIZE
    pytest.fail(f"vurt finished {tries} times before the signal reached it")


BIG_SIZE = 256 << 20


def zeros_deflated(megabytes):
    """The raw deflate stream and the CRC of `megabytes` MB of zeros, made
    from one compressed megabyte: with a sync flush after each megabyte the
    compressor's output repeats from the second one on."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    parts = [c.compress(chunk) + c.flush(zlib.Z_SYNC_FLUSH) for _ in range(3)]
    assert parts[1] == parts[2]
    crc = 0
    for _ in range(megabytes):
        crc = zlib.crc32(chunk, crc)
    return parts[0] + parts[1] * (megabytes - 1) + c.flush(), crc


@pytest.fixture(scope="module")
def big_zip(tmp_path_factory):
    """An archive whose middle entry inflates to 256 MB of zeros, which takes
    vurt long enough to be stopped while it writes it."""
    packed, crc = zeros_deflated(BIG_SIZE >> 20)
    path = tmp_path_factory.mktemp("big") / "big.zip"
    path.write_bytes(raw_zip([
        ("first", b"small", zipfile.ZIP_STORED, {}),
        ("big", b"", zipfile.ZIP_DEFLATED, {"packed": packed, "crc": crc, "csize": len(packed),
                                            "usize": BIG_SIZE}),
        ("after", b"never reached", zipfile.ZIP_STORED, {})]))
    with zipfile.ZipFile(path) as z:
        assert z.getinfo("big").file_size == BIG_SIZE
    return path


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_interrupted_extraction_leaves_no_partial_file(vurt_path, work, big_zip, sig):
    """An interrupt while a file is written removes that file, and the run
    ends by the signal, so that whoever started it sees it was stopped."""
    def writing():
        # "big" is written under a temporary name until it is whole.
        return (work / "out/first").exists() and bool(list((work / "out").glob(".vurt-*.tmp")))

    def reset():
        shutil.rmtree(work / "out", ignore_errors=True)

    code, err = interrupt_while_writing(vurt_path, work, ["-q", "-d", "out", str(big_zip)],
                                        writing, reset, sig)
    assert code == -sig, (code, err)
    assert tree(work / "out") == ["first"], err
    assert err == b""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_interrupted_overwrite_keeps_old_file(vurt_path, work, big_zip, sig):
    """An interrupt while -o writes a replacement removes the temporary file
    and leaves the existing file as it was."""
    def writing():
        return tree(work / "out") not in (["big"], ["big", "first"])

    def reset():
        shutil.rmtree(work / "out", ignore_errors=True)
        (work / "out").mkdir()
        (work / "out/big").write_bytes(b"old big")

    code, err = interrupt_while_writing(vurt_path, work,
                                        ["-qo", "-d", "out", str(big_zip), "big"],
                                        writing, reset, sig)
    assert code == -sig, (code, err)
    assert tree(work / "out") == ["big"], err
    assert (work / "out/big").read_bytes() == b"old big"
    assert err == b""


@pytest.fixture(scope="module")
def shim(fault_shim):
    return fault_shim


FILES = {"a.txt": TEXT * 30, "sub/b.bin": BINARY * 40, "c.txt": TEXT[:7000]}
OLD = {name: b"old copy of " + name.encode() for name in FILES}

# (calls that fail, the failure, every call from then on, exit code): a
# failure ends the entry with exit 4; EINTR without a signal is retried.  No
# file is synced on its own, so a sync that would fail or kill is never met.
FAULTS = [
    pytest.param("write", "EIO", 1, WRITE, id="write-EIO"),
    pytest.param("write", "ENOSPC", 0, WRITE, id="write-ENOSPC"),
    pytest.param("write", "SHORT", 0, OK, id="write-short"),
    pytest.param("fsync,fdatasync", "EIO", 0, OK, id="fsync-EIO"),
    pytest.param("renameat,rename", "EIO", 0, WRITE, id="rename-EIO"),
    pytest.param("close", "EIO", 0, WRITE, id="close-EIO"),
    pytest.param("write", "EINTR", 0, OK, id="write-EINTR"),
    pytest.param("openat", "EINTR", 0, OK, id="open-EINTR"),
    pytest.param("renameat,rename", "EINTR", 0, OK, id="rename-EINTR"),
    pytest.param("fsync,fdatasync", "EINTR", 0, OK, id="fsync-EINTR"),
    pytest.param("read", "EINTR", 0, OK, id="read-EINTR"),
    pytest.param("write", "KILL", 0, -signal.SIGKILL, id="write-KILL"),
    pytest.param("fsync,fdatasync", "KILL", 0, OK, id="fsync-KILL"),
]


@pytest.mark.parametrize("over_old", [False, True], ids=["fresh", "over-old"])
@pytest.mark.parametrize("ops, err, sticky, code", FAULTS)
def test_faults_never_leave_a_cut_file(vurt_path, work, shim, ops, err, sticky, code, over_old):
    """Whatever call fails, every name holds its old content, the whole entry,
    or (when there was nothing) nothing; a failure says so in the status."""
    make_zip(work / "f.zip", [(n, d, zipfile.ZIP_DEFLATED) for n, d in FILES.items()])
    out = work / "out"
    (out / "sub").mkdir(parents=True)
    if over_old:
        for name, data in OLD.items():
            (out / name).write_bytes(data)
    # A sanitizer build under the shim: the runtime must not insist on coming
    # first, and its leak check at exit would wait on trapped calls.
    env = clean_env(LD_PRELOAD=str(shim), FAULT_OPS=ops, FAULT_K="2", FAULT_ERR=err,
                    FAULT_STICKY=str(sticky),
                    ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    r = run_prog(vurt_path, ["-q"] + (["-o"] if over_old else []) + ["-d", "out", "f.zip"],
                 work, env=env)
    assert r.code == code, r
    written = 0
    for name, data in FILES.items():
        now = (out / name).read_bytes() if (out / name).exists() else None
        assert now in (data, OLD[name] if over_old else None), (name, r)
        written += now == data
    if code == OK:
        assert written == len(FILES)
    elif code == WRITE:
        assert written < len(FILES) and "vurt error: " in r.stderr, r
        # Nothing is left behind but what the messages name.
        assert not list(out.rglob(".vurt-*")), r


def test_file_size_limit_is_a_write_error(vurt_path, work):
    """Past RLIMIT_FSIZE the write fails with EFBIG (the signal is ignored):
    reported, the cut file removed, the other entries extracted."""
    make_zip(work / "l.zip", [("big", BINARY * 40, zipfile.ZIP_STORED),
                              ("small", b"fits", zipfile.ZIP_STORED)])

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))

    proc = subprocess.run([str(vurt_path), "-q", "-d", "out", "l.zip"], cwd=work,
                          capture_output=True, env=clean_env(), preexec_fn=limit)
    assert proc.returncode == WRITE, proc
    assert proc.stderr.decode().startswith("vurt error: big: write failed: File too large")
    assert tree(work / "out") == ["small"]


def test_kill_during_write_leaves_no_file_under_the_name(vurt_path, work):
    """SIGKILL while a file is written: the entry's name never holds a cut
    file (only the temporary file stays)."""
    with zipfile.ZipFile(work / "k.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big", bytes(256 << 20))
    proc = subprocess.Popen([str(vurt_path), "-q", "-d", "out", "k.zip"], cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    deadline = time.monotonic() + 30
    while not list((work / "out").glob(".vurt-*.tmp")) and proc.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    proc.kill()
    proc.communicate(timeout=30)
    if proc.returncode == OK:
        assert (work / "out/big").stat().st_size == 256 << 20
    else:
        assert not (work / "out/big").exists()


def cut_sources(work):
    """Archives of 12 entries (deflated and stored in turn) as Python's
    zipfile writes them seekable and streamed, and as bsdtar streams them."""
    files = {}
    for i in range(6):
        files[f"f{i}.txt"] = TEXT[:3000 * (i + 1)]
        files[f"s{i}.bin"] = BINARY[:700 * (i + 2)]
    made = {}
    for streamed in (False, True):
        sink = Unseekable() if streamed else io.BytesIO()
        with zipfile.ZipFile(sink, "w") as z:
            for name, data in files.items():
                method = zipfile.ZIP_STORED if name.endswith(".bin") else zipfile.ZIP_DEFLATED
                with z.open(info(name, compress_type=method), "w") as f:
                    f.write(data)
        made["streamed" if streamed else "seekable"] = \
            bytes(sink.data) if streamed else sink.getvalue()
    src = work / "src"
    src.mkdir()
    for name, data in files.items():
        (src / name).write_bytes(data)
    tar = subprocess.run("bsdtar -c --format zip -f - * | cat", shell=True, cwd=src,
                         capture_output=True)
    assert tar.returncode == 0, tar
    made["bsdtar"] = tar.stdout
    return files, made


def test_cut_archive_offers_its_complete_entries(vurt, work):
    """Without an end record the archive is cut or damaged (2); the entries
    found whole by walking the local headers are tested and extracted, and
    the run still ends with 2."""
    files, made = cut_sources(work)
    for kind, data in made.items():
        length = data.rindex(b"PK\x05\x06") + 22  # bsdtar pads its output
        cut = data[:length * 6 // 10]
        (work / "cut.zip").write_bytes(cut)
        r = vurt("-t", "cut.zip")
        assert r.code == DAMAGED, (kind, r)
        err = lines(r.stderr)
        assert err[0] == "vurt: cut.zip: no end record: the archive is cut or damaged"
        count = int(err[1].split(": ")[2].split()[0])
        assert err[1].endswith("found by walking the local headers")
        assert count >= 6, (kind, r)
        tested = [l.split()[1] for l in lines(r.stdout) if l.strip().startswith("testing:")]
        assert len(tested) == count and all(l.endswith("OK") for l in lines(r.stdout)
                                            if "testing:" in l), r
        assert lines(r.stdout)[-1] == \
            "0 errors in the complete entries of cut.zip, which is cut or damaged"
        out = work / f"out-{kind}"
        r = vurt("-q", "-d", out.name, "cut.zip")
        assert r.code == DAMAGED, (kind, r)
        assert tree(out) == sorted(tested)
        for name in tested:
            assert (out / name).read_bytes() == files[name], (kind, name)
        # The next entry is the one cut short, and it is named.
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            order = z.namelist()
        assert tested == order[:count]
        assert err[2].startswith(f"vurt warning: {order[count]}: "), err
        r = vurt("-tqq", "cut.zip")
        assert (r.code, r.out, r.err) == (DAMAGED, b"", b"")


def test_cut_archive_with_a_damaged_entry(vurt, work):
    """An entry whose data were damaged is reported like in a whole archive;
    the walk goes on past it."""
    files, made = cut_sources(work)
    data = bytearray(made["streamed"][:len(made["streamed"]) * 8 // 10])
    at = bytes(data).find(files["s1.bin"])
    data[at + 10] ^= 0x55
    (work / "d.zip").write_bytes(bytes(data))
    r = vurt("-t", "d.zip")
    assert r.code == DAMAGED, r
    # Streamed stored data end where a descriptor agrees with them: none does.
    assert ("vurt warning: s1.bin: no data descriptor agrees with its data (damaged or cut off)"
            in lines(r.stderr)), r
    tested = [l.split()[1] for l in lines(r.stdout) if "testing:" in l and l.endswith("OK")]
    assert "s1.bin" not in tested and \
        {"f0.txt", "s0.bin", "f1.txt", "f2.txt", "s2.bin", "f3.txt"} <= set(tested), r
    # Deflated data with a byte changed: found, and failing its check.
    data = bytearray(made["seekable"][:len(made["seekable"]) * 8 // 10])
    with zipfile.ZipFile(io.BytesIO(made["seekable"])) as z:
        zi = z.getinfo("f2.txt")
    data[zi.header_offset + 30 + len("f2.txt") + 20] ^= 0x55
    (work / "d.zip").write_bytes(bytes(data))
    r = vurt("-t", "d.zip")
    assert r.code == DAMAGED, r
    bad = [l for l in lines(r.stdout) if "testing:" in l and not l.endswith("OK")]
    assert len(bad) == 1 and "f2.txt" in bad[0], r.stdout
    assert lines(r.stdout)[-1] == \
        "1 error in the complete entries of d.zip, which is cut or damaged"
    # Nothing that is not a ZIP archive becomes one.
    (work / "text.zip").write_bytes(b"PK is not enough\n" * 10)
    r = vurt("-t", "text.zip")
    assert r.code == NO_ARCHIVE, r
    # Cut inside the first local header: nothing to offer, still damaged.
    (work / "head.zip").write_bytes(made["seekable"][:20])
    r = vurt("-d", "out", "head.zip")
    assert r.code == DAMAGED, r
    assert not (work / "out").exists() or tree(work / "out") == []


@pytest.mark.parametrize("prefix", [b"JM\x01\x00", b"#!/bin/sh\nexit 0\n" * 30])
def test_offsets_short_by_a_prefix(vurt, work, prefix):
    """A prefix the offsets do not count (a JMOD header, a stub put in front
    later): read as Python's zipfile and 7-Zip read it."""
    body = sample(work / "s.zip").read_bytes()
    (work / "p.zip").write_bytes(prefix + body)
    with zipfile.ZipFile(work / "p.zip") as z:
        assert z.testzip() is None
    r = vurt("-t", "p.zip")
    assert r.code == OK, r
    assert f"{len(prefix)} bytes in front of the archive data" in r.stderr
    r = vurt("-q", "-d", "out", "p.zip")
    assert r.code == OK, r
    assert (work / "out/dir/b.bin").read_bytes() == BINARY


def unix_info(name, mode, **fields):
    return info(name, create_system=3, external_attr=mode << 16, **fields)


def run_with_umask(vurt_path, work, args, mask):
    def set_mask():
        os.umask(mask)
    proc = subprocess.run([str(vurt_path)] + args, cwd=work, capture_output=True,
                          env=clean_env(), preexec_fn=set_mask)
    return proc


# (entry, recorded mode, umask, mode on disk): permission bits of entries made
# on Unix, less the umask; setuid, setgid and sticky never restored.
MODES = [
    ("script.sh", 0o100755, 0o022, 0o755),
    ("secret", 0o100600, 0o022, 0o600),
    ("shared", 0o100666, 0o027, 0o640),
    ("suid", 0o104755, 0o022, 0o755),
    ("sticky", 0o101777, 0o000, 0o777),
]


def test_unix_modes_restored(vurt_path, work):
    entries = [(unix_info(n, m), b"#!/bin/sh\n", zipfile.ZIP_STORED) for n, m, _, _ in MODES]
    entries += [(unix_info("ro/", 0o40555), b"", zipfile.ZIP_STORED),
                (unix_info("ro/inner/", 0o40700), b"", zipfile.ZIP_STORED),
                (unix_info("ro/inner/f", 0o100444), b"x", zipfile.ZIP_STORED),
                (unix_info("gid/", 0o42775), b"", zipfile.ZIP_STORED)]
    make_zip(work / "m.zip", entries)
    for name, _, mask, expected in MODES:
        out = f"out-{name}"
        proc = run_with_umask(vurt_path, work, ["-q", "-d", out, "m.zip", name], mask)
        assert proc.returncode == OK, proc
        assert stat.S_IMODE((work / out / name).stat().st_mode) == expected, name
    # Directories get their modes after their content: a read-only directory
    # still receives its files.
    proc = run_with_umask(vurt_path, work, ["-q", "-d", "tree", "m.zip", "ro/*", "gid/"], 0o022)
    assert proc.returncode == OK, proc
    modes = {p: stat.S_IMODE((work / "tree" / p).stat().st_mode)
             for p in ("ro", "ro/inner", "ro/inner/f", "gid")}
    assert modes == {"ro": 0o555, "ro/inner": 0o700, "ro/inner/f": 0o444, "gid": 0o755}
    os.chmod(work / "tree/ro", 0o755)  # let the clean-up in


def link_info(name):
    return unix_info(name, 0o120777)


# (link name, target, kept): a link is made only when its target stays
# inside the extraction directory however the links resolve.
LINKS = [
    ("up.txt", "a.txt", True),
    ("sub/back", "../a.txt", True),
    ("sub/deeper", "./inner/../x", False),  # ".." after a name
    ("sub/dir", "../sub", True),
    ("out1", "../outside", False),
    ("sub/out2", "../../outside", False),
    ("abs", "/etc/passwd", False),
    ("sub/loop", "dir/../..", False),
]


def test_symbolic_links(vurt, work):
    entries = [("a.txt", b"text", zipfile.ZIP_STORED)]
    entries += [(link_info(n), t.encode(), zipfile.ZIP_STORED) for n, t, _ in LINKS]
    # A file whose path passes through a link the archive made.
    entries += [("up.txt/x", b"bad", zipfile.ZIP_STORED), ("sub/dir/y", b"bad",
                                                           zipfile.ZIP_STORED)]
    make_zip(work / "l.zip", entries)
    (work / "outside").mkdir()
    r = vurt("-d", "out", "l.zip")
    assert r.code == WARNING, r
    out = work / "out"
    for name, target, kept in LINKS:
        if kept:
            assert os.readlink(out / name) == target, name
            assert f"    linking: {name} -> {target}" in lines(r.stdout)
        else:
            assert not os.path.lexists(out / name), name
            assert any(l.startswith(f"vurt warning: {name}: skipped: ") for l in lines(r.stderr))
    assert "vurt warning: up.txt/x: skipped: would be written through the symbolic link up.txt" \
        in lines(r.stderr)
    assert "vurt warning: sub/dir/y: skipped: would be written through the symbolic link sub/dir" \
        in lines(r.stderr)
    assert list((work / "outside").iterdir()) == []
    assert (out / "sub/back").read_bytes() == b"text"
    # Again: the links are there and kept; with -o they are replaced by new
    # links, never written through.
    r = vurt("-q", "-d", "out", "l.zip", "up.txt")
    assert r.code == WARNING and "exists, not overwritten" in r.stderr, r
    r = vurt("-q", "-o", "-d", "out", "l.zip", "up.txt", "a.txt")
    assert r.code == OK, r
    assert os.readlink(out / "up.txt") == "a.txt"
    # Tested and piped as data.
    assert vurt("-tq", "l.zip").code == OK
    assert vurt("-p", "l.zip", "sub/back").out == b"../a.txt"


def test_links_and_dot_entry_from_bsdtar(vurt, work):
    """bsdtar records a link as a link, and writes a "./" entry for the
    directory it was given: the link comes back, "./" is passed over."""
    src = work / "src"
    (src / "bin").mkdir(parents=True)
    (src / "bin/tool").write_bytes(b"#!/bin/sh\necho hi\n")
    os.chmod(src / "bin/tool", 0o755)
    os.symlink("bin/tool", src / "run")
    made = subprocess.run("bsdtar -c --format zip -f - . | cat", shell=True, cwd=src,
                          capture_output=True)
    assert made.returncode == 0, made
    (work / "t.zip").write_bytes(made.stdout)
    with zipfile.ZipFile(work / "t.zip") as z:
        assert "./" in z.namelist()
    r = vurt("-d", "out", "t.zip")
    assert r.code == OK, r
    assert r.stderr == ""
    assert os.readlink(work / "out/run") == "bin/tool"
    assert stat.S_IMODE((work / "out/bin/tool").stat().st_mode) == 0o755 & ~0o022
    assert subprocess.run([work / "out/run"], capture_output=True).stdout == b"hi\n"


def test_names_in_code_page_437(vurt, work):
    """A name without the UTF-8 flag that is not UTF-8 is read as code page
    437, as Python's zipfile reads it; UTF-8 names are kept."""
    (work / "n.zip").write_bytes(raw_zip([
        (b"caf\x82.txt", b"dos", zipfile.ZIP_STORED, {}),
        ("süß.txt".encode(), b"utf8 without the flag", zipfile.ZIP_STORED, {}),
        ("ñ/ok".encode(), b"utf8 with the flag", zipfile.ZIP_STORED, {"flags": 0x800}),
        (b"\xe1\xe9\xf1", b"greek", zipfile.ZIP_STORED, {}),
    ]))
    with zipfile.ZipFile(work / "n.zip") as z:
        python_names = z.namelist()
    assert python_names[0] == "café.txt"
    r = vurt("-l", "n.zip")
    assert r.code == OK, r
    listed = [l.split()[-1] for l in lines(r.stdout)[3:-2]]
    # Python's zipfile takes a UTF-8 name without the flag as code page 437
    # too; vurt keeps it, as written.
    assert listed == ["café.txt", "süß.txt", "ñ/ok", "ßΘ±"]
    assert python_names[2:] == listed[2:]
    r = vurt("-q", "-d", "out", "n.zip", "caf*")
    assert r.code == OK, r
    assert tree(work / "out") == ["café.txt"]
    r = vurt("-q", "-d", "all", "n.zip")
    assert r.code == OK, r
    assert tree(work / "all") == sorted(["café.txt", "süß.txt", "ñ", "ñ/ok", "ßΘ±"])
    assert (work / "all/ñ/ok").read_bytes() == b"utf8 with the flag"
    assert vurt("-tq", "n.zip").code == OK
