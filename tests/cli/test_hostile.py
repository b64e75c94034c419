"""Archives built to hurt: bombs whose records lie about their sizes, entries
that overlap, names and comments that would drive a terminal, names with a
NUL, sizes that would wrap a total, and end records planted in a comment.
Each case says what the run must end with (exit code, message) and, for a
run that refuses the archive, that the archive is left exactly as it was.

The archives are made here, byte by byte; `python3 test_hostile.py seeds DIR`
writes them to DIR, where they serve as seeds of the fuzz targets."""
import hashlib
import pathlib
import struct
import sys
import zlib

import pytest

from conftest import run_prog

# --- Building archives --------------------------------------------------------


def local_header(name, crc, csize, usize, method=0, flags=0, extra=b""):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, csize,
                       usize, len(name), len(extra)) + name + extra


def central_header(name, crc, csize, usize, offset, method=0, flags=0, extra=b"",
                   comment=b"", made_by=0x0314):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, flags, method, 0, 0x21,
                       crc, csize, usize, len(name), len(extra), len(comment), 0, 0,
                       0o100644 << 16, offset) + name + extra + comment


def end_record(count, central_size, central_offset, comment=b""):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, central_size,
                       central_offset, len(comment)) + comment


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Entry:
    """One entry: its name and data, and what its headers record."""

    def __init__(self, name, data, method=0, usize=None, comment=b"", central_extra=b"",
                 flags=0):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data = data
        self.method = method
        self.packed = raw_deflate(data) if method == 8 else data
        self.crc = zlib.crc32(data)
        self.usize = len(data) if usize is None else usize
        self.comment = comment
        self.central_extra = central_extra
        self.flags = flags


def archive(entries, comment=b""):
    """A plain archive of `entries`, one after the other."""
    body, central = b"", b""
    for e in entries:
        central += central_header(e.name, e.crc, len(e.packed), e.usize, len(body), e.method,
                                  e.flags, extra=e.central_extra, comment=e.comment)
        body += local_header(e.name, e.crc, len(e.packed), e.usize, e.method,
                             e.flags) + e.packed
    return body + central + end_record(len(entries), len(central), len(body), comment)


def zeros_bomb(size=32 << 20, claimed=1000):
    """An entry of `size` zero bytes, deflated, whose local and central
    headers both say it holds `claimed` bytes; a plain entry follows."""
    bomb = Entry("bomb", bytes(size), method=8, usize=claimed)
    bomb.crc = zlib.crc32(bytes(claimed))
    return archive([bomb, Entry("plain.txt", b"plain\n")])


def quoted_overlap(n):
    """n stored entries, each holding the next one's header and data: entry
    k+1's data are entry k's local header and data, so every local header but
    the first lies inside another entry's data."""
    body, entries = b"k" * 100, []
    for k in range(n):
        name = b"e%d" % k
        crc = zlib.crc32(body)
        entries.append((name, crc, len(body)))
        body = local_header(name, crc, len(body), len(body)) + body
    offsets, at = {}, 0
    for k in reversed(range(n)):
        offsets[k] = at
        at += 30 + len(entries[k][0])
    central = b"".join(central_header(name, crc, size, size, offsets[k])
                       for k, (name, crc, size) in enumerate(entries))
    return body + central + end_record(n, len(central), len(body))


def huge_zip64_size():
    """Two entries: 5 bytes, and one whose Zip64 size says 2**64 - 1."""
    big = Entry("big", b"")
    big.usize = 0xFFFFFFFF
    big.central_extra = struct.pack("<HHQ", 1, 8, 0xFFFFFFFFFFFFFFFF)
    return archive([Entry("five", b"12345"), big])


def end_record_in_comment(behind=b""):
    """A real archive of two entries whose comment holds a second, fake end
    record that counts one entry (the first) only; the fake ends the file
    unless bytes are `behind` it."""
    a, b = Entry("first", b"one\n"), Entry("second", b"two\n")
    body = local_header(a.name, a.crc, 4, 4) + a.data
    second_at = len(body)
    body += local_header(b.name, b.crc, 4, 4) + b.data
    ca = central_header(a.name, a.crc, 4, 4, 0)
    cb = central_header(b.name, b.crc, 4, 4, second_at)
    fake = ca + end_record(1, len(ca), len(body) + len(ca) + len(cb) + 22)
    # The fake directory is the copy of the first central header inside the
    # comment; the fake end record right behind it points at it.
    return body + ca + cb + end_record(2, len(ca) + len(cb), len(body), fake + behind)


def named(name, comment=b"", archive_comment=b"", flags=0x800):
    """One entry, its name marked UTF-8 (flag bit 11) unless `flags` says
    otherwise, and one plain entry."""
    return archive([Entry(name, b"data\n", comment=comment, flags=flags),
                    Entry("plain", b"plain\n")], archive_comment)


def nul_name():
    return archive([Entry(b"safe\0/../../PWN_nul", b"x\n"), Entry("keep", b"k\n")])


HOSTILE = {
    "bomb": lambda: zeros_bomb(4 << 20),
    "overlap": lambda: quoted_overlap(40),
    "zip64_size": huge_zip64_size,
    "end_in_comment": end_record_in_comment,
    "end_mid_comment": lambda: end_record_in_comment(b" and more comment"),
    "trailing_bytes": lambda: named(b"name") + b"not an archive",
    "nul_name": nul_name,
    "c1_name": lambda: named(b"csi\xc2\x9b2Jname", comment=b"c\x9b1m"),
    "raw_c1_name": lambda: named(b"raw\x9b2Jname"),
    "cr_comment": lambda: named(b"name", archive_comment=b"line\rFAKE"),
}


def write(work, name, data):
    path = work / name
    path.write_bytes(data)
    return path


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


# --- Bombs ---------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["-F", "-FF"])
def test_repair_stops_inflating_past_the_recorded_size(kuv, work, mode):
    write(work, "b.zip", zeros_bomb())
    r = kuv(mode, "b.zip")
    assert "entry left out, larger than its recorded size: bomb" in r.stderr, r
    import zipfile
    with zipfile.ZipFile(work / "b.zip") as z:
        assert z.namelist() == ["plain.txt"]
        assert z.read("plain.txt") == b"plain\n"


# --- Overlapping entries -----------------------------------------------------------


@pytest.mark.parametrize("args", [
    ("q.zip", "new.txt"),
    ("-d", "q.zip", "e1"),
    ("-T", "q.zip", "new.txt"),
    ("-u", "q.zip", "new.txt"),
], ids=["add", "delete", "test", "update"])
def test_overlapping_entries_are_refused_and_the_archive_kept(kuv, work, args):
    q = write(work, "q.zip", quoted_overlap(40))
    (work / "new.txt").write_bytes(b"new\n")
    before = digest(q)
    r = kuv(*args)
    assert r.code == 3, r
    assert "kuv error: Kuv file structure invalid (q.zip)" in r.stderr
    assert "entries overlap: e39 and e38" in r.stderr
    assert digest(q) == before


@pytest.mark.parametrize("mode", ["-F", "-FF"])
def test_repair_keeps_overlapping_bytes_once(kuv, work, mode):
    write(work, "q.zip", quoted_overlap(300))
    r = kuv(mode, "q.zip")
    assert r.code == 0, r
    import zipfile
    with zipfile.ZipFile(work / "q.zip") as z:
        assert z.namelist() == ["e299"]
        assert z.testzip() is None


# --- What reaches the screen ------------------------------------------------------


def screen_safe(output):
    """No C1 control (raw or in UTF-8) and no CR outside a CR LF."""
    assert b"\x9b" not in output and b"\xc2\x9b" not in output, output
    assert b"\x1b" not in output, output
    assert output.replace(b"\r\n", b"").count(b"\r") == 0, output


@pytest.mark.parametrize("program,args,fixture,shown", [
    ("vurt", ["-l", "h.zip"], "c1_name", b"  csi?2Jname\n"),
    ("vurt", ["-l", "h.zip"], "c1_name", b"  c?1m\n"),
    ("vurt", ["-t", "h.zip"], "c1_name", b"testing: csi?2Jname "),
    ("vurt", ["-d", "out", "h.zip"], "c1_name", b"extracting: csi?2Jname\n"),
    ("vurt", ["-l", "h.zip"], "raw_c1_name", b"  raw?2Jname\n"),
    ("vurt", ["-l", "h.zip"], "cr_comment", b"\nline?FAKE\n"),
    ("kuv", ["-d", "h.zip", "csi*"], "c1_name", b"deleting: csi?2Jname\n"),
    ("kuv", ["-d", "h.zip", "raw*"], "raw_c1_name", b"deleting: raw?2Jname\n"),
    ("kuv", ["-F", "h.zip"], "c1_name", b"kuv: reading csi?2Jname\n"),
    ("kuv", ["-FF", "h.zip"], "raw_c1_name", b"kuv: reading raw?2Jname\n"),
    ("kuv", ["-T", "-d", "h.zip", "csi*"], "c1_name", b"deleting: csi?2Jname\n"),
])
def test_names_and_comments_reach_the_screen_escaped(kuv, vurt_path, work, program, args,
                                                       fixture, shown):
    write(work, "h.zip", HOSTILE[fixture]())
    if program == "kuv":
        r = kuv(*args, env={"PATH": str(vurt_path.parent)})
    else:
        r = run_prog(vurt_path, args, work)
    screen_safe(r.out + r.err)
    assert shown in r.out + r.err, r


def test_the_old_comment_shown_by_z_is_escaped(kuv, work):
    write(work, "h.zip", named(b"name", archive_comment=b"line\rFAKE\x1b[2J\xc2\x9b\r\nend"))
    r = kuv("-z", "h.zip", input=b"new comment\n.\n")
    assert r.code == 0, r
    screen_safe(r.out + r.err)
    assert b"current kuv file comment is:\nline?FAKE?[2J?\r\nend\n" in r.out, r


def test_archive_names_in_messages_are_escaped(kuv, work):
    name = b"h\x1b[2J\x9b.zip"
    (work / name.decode("utf-8", "surrogateescape")).write_bytes(quoted_overlap(3))
    r = kuv("-d", name.decode("utf-8", "surrogateescape"), "e1")
    assert r.code == 3, r
    screen_safe(r.out + r.err)
    assert b"kuv error: Kuv file structure invalid (h?[2J?.zip)\n" in r.err, r


# --- Names with a NUL ----------------------------------------------------------------


def test_a_name_with_a_nul_is_not_matched_by_its_prefix(kuv, work):
    path = write(work, "n.zip", nul_name())
    before = digest(path)
    r = kuv("-d", "n.zip", "safe")
    assert r.code == 12, r
    assert b"deleting" not in r.out
    assert digest(path) == before
    r = kuv("-d", "n.zip", "safe*")
    assert r.code == 0, r
    assert r.out.endswith(b"deleting: safe?/../../PWN_nul\n"), r
    assert b"PWN_nul" not in path.read_bytes()
    assert b"keep" in path.read_bytes()


# --- Listing totals --------------------------------------------------------------------


def test_listing_totals_do_not_wrap(vurt_path, work):
    write(work, "z.zip", huge_zip64_size())
    r = run_prog(vurt_path, ["-l", "z.zip"], work)
    total = r.out.splitlines()[-1].split()
    assert total[0] == str(5 + 2**64 - 1).encode(), r
    assert total[-2:] == [b"2", b"files"], r


# --- End records -------------------------------------------------------------------


def test_a_second_end_record_ending_the_file_is_refused(kuv, work):
    path = write(work, "e.zip", end_record_in_comment())
    before = digest(path)
    r = kuv("-d", "e.zip", "first")
    assert r.code == 3, r
    assert "a second end record ends the archive, in the comment of the first: e.zip" in r.stderr
    assert "kuv error: Kuv file structure invalid (e.zip)" in r.stderr
    assert digest(path) == before


def test_an_end_record_inside_the_comment_is_not_followed(kuv, vurt_path, work):
    write(work, "e.zip", end_record_in_comment(b" and more comment"))
    r = kuv("-d", "e.zip", "first")
    assert r.code == 0, r
    assert r.out == b"deleting: first\n", r
    # The comment is kept as it was, the fake with it: vurt lists the real
    # directory (and -t would report the fake).
    r = run_prog(vurt_path, ["-l", "e.zip"], work)
    assert r.out.splitlines()[-3].split()[-1] == b"second", r
    assert r.out.splitlines()[-1].split()[-2:] == [b"1", b"file"], r


@pytest.mark.parametrize("fixture,code,listed,warnings", [
    ("end_in_comment", 1, [b"first"],
     [b"another end record at offset 182", b"165 bytes between the entries belong to none"]),
    ("end_mid_comment", 1, [b"first", b"second"], [b"another end record at offset 255"]),
    ("trailing_bytes", 1, [b"name", b"plain"], [b"14 bytes behind the end record"]),
    ("c1_name", 0, [b"csi?2Jname", b"plain"], []),
])
def test_vurt_test_reports_what_is_not_the_archive(vurt_path, work, fixture, code, listed,
                                                    warnings):
    write(work, "e.zip", HOSTILE[fixture]())
    r = run_prog(vurt_path, ["-t", "e.zip"], work)
    assert r.code == code, r
    tested = [line.split()[1] for line in r.out.splitlines() if b"testing:" in line]
    assert tested == listed, r
    assert r.err.splitlines() == [b"vurt warning: e.zip: " + w for w in warnings], r
    summary = r.out.splitlines()[-1]
    if warnings:
        assert summary.startswith(b"No errors detected in the entries of e.zip, but"), r
    else:
        assert summary == b"No errors detected in e.zip.", r


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "seeds":
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for name, make in HOSTILE.items():
        (out / f"hostile_{name}.zip").write_bytes(make())
