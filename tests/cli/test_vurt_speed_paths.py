"""vurt's fast paths: directories kept open between files, the one sync at the
end asked for by -S, extraction and testing on several threads, and -x."""
import os
import struct
import shutil
import subprocess
import zipfile
import zlib

import pytest

from conftest import clean_env, run_prog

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


STRACE = shutil.which("strace")


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
@pytest.mark.parametrize("options, syncs", [([], 0), (["-S"], 1)], ids=["plain", "sync"])
def test_files_are_synced_only_once_at_the_end_and_only_with_S(vurt_path, work, options, syncs):
    """No file is synced on its own; -S syncs the file system once, after the
    last file took its name."""
    make_zip(work / "s.zip", [(f"d/f{i}", data_for(i)) for i in range(20)])
    log = work / "trace"
    r = subprocess.run([STRACE, "-f", "-qq", "-o", str(log),
                        "-e", "trace=fsync,fdatasync,syncfs,sync,renameat2,renameat,rename",
                        str(vurt_path), "-qq", *options, "-d", "out", "s.zip"],
                       cwd=work, env=clean_env(), capture_output=True)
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
