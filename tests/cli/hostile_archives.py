"""Archives built to hurt, byte by byte: bombs whose records lie about their
sizes, entries that overlap, names and comments that would drive a terminal,
names with a NUL, sizes that would wrap a total, and end records planted in a
comment.  tests/cli/test_hostile.py runs kuv and vurt on them and
bench/hostile times repairs of the larger ones; `python3 hostile_archives.py
seeds DIR` writes them to DIR, where they serve as seeds of the fuzz
targets."""
import pathlib
import struct
import sys
import zlib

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


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "seeds":
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for name, make in HOSTILE.items():
        (out / f"hostile_{name}.zip").write_bytes(make())
