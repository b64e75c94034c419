"""Round trips of a Linux tree: archived by kuv and restored by vurt, 7-Zip
and bsdtar, it comes back field by field (names as bytes, file types,
contents, link targets, permission bits, modification times); FIFOs and
devices are left out with a warning; a file changed within one second is
updated; every date from 1601 to 9999 survives; and the same tree made in
another order, on another day, gives the same archive."""
import calendar
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import zipfile

import pytest

from conftest import BIN_DIR, clean_env, required_tool

def utc(year, month=1, day=1, hour=0, minute=0, second=0):
    """Seconds since 1970 of a UTC date (any year from 1 on)."""
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))


# The regular files of the tree: name (bytes), content, mode, modification
# time.  Dates from before 1970 to after 2107, odd seconds, a Latin-1 name.
FILES = [
    (b"t/plain.txt", b"plain text\n" * 40, 0o644, utc(2021, 3, 4, 5, 6, 7)),
    (b"t/script.sh", b"#!/bin/sh\necho hello\n", 0o755, utc(2020, 1, 1, 0, 0, 1)),
    (b"t/caf\xe9.txt", b"Latin-1 name\n", 0o640, utc(2019, 5, 6, 7, 8, 9)),
    (b"t/old.txt", b"from 1960\n", 0o644, utc(1960, 5, 1, 12, 0, 1)),
    (b"t/seventies.txt", b"from 1975\n", 0o644, utc(1975, 7, 8, 9, 10, 11)),
    (b"t/y2040.txt", b"from 2040\n", 0o600, utc(2040, 6, 1, 12, 34, 57)),
    (b"t/future.txt", b"from 2200\n", 0o644, utc(2200, 3, 4, 5, 6, 7)),
    (b"t/sub/deep.txt", b"deep\n" * 100, 0o444, utc(2022, 2, 2, 2, 2, 3)),
    (b"t/changed.txt", b"v1\n", 0o644, utc(2023, 8, 9, 10, 11, 13)),
]
LINKS = [(b"t/link", b"plain.txt"), (b"t/dirlink", b"sub"), (b"t/dangling", b"nowhere")]
SPECIALS = [b"t/fifo", b"t/zero"]

DOS_FIRST = utc(1980, 1, 1)
DOS_LAST = utc(2107, 12, 31, 23, 59, 58)


def make_tree(root, reverse=False):
    """Makes the tree under `root`, in the order of the lists or in reverse."""
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root (the tests run as root in CI)")
    os.makedirs(os.path.join(root, b"t/sub"))
    steps = []
    for name, data, mode, mtime in FILES:
        steps.append(("file", name, data, mode, mtime))
    for name, target in LINKS:
        steps.append(("link", name, target))
    steps += [("fifo", SPECIALS[0]), ("device", SPECIALS[1])]
    for step in reversed(steps) if reverse else steps:
        path = os.path.join(root, step[1])
        if step[0] == "file":
            with open(path, "wb") as f:
                f.write(step[2])
            os.chmod(path, step[3])
            os.utime(path, (step[4], step[4]))
        elif step[0] == "link":
            os.symlink(step[2], path)
        elif step[0] == "fifo":
            os.mkfifo(path)
        else:
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))


def tree_facts(root):
    """{relative name (bytes): facts} of everything below root/t: ("dir",),
    ("link", target), ("file", content, permission bits, mtime), or the
    kind of anything else."""
    facts = {}
    top = os.path.join(root, b"t")
    for directory, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                facts[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                facts[rel] = ("dir",)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    facts[rel] = ("file", f.read(), stat.S_IMODE(st.st_mode), int(st.st_mtime))
            else:
                facts[rel] = ("special", stat.S_IFMT(st.st_mode))
    return facts


def nearest_dos_time(t):
    """The time the MS-DOS fields of an entry hold for `t` (zone UTC): rounded
    up to an even second and clamped to 1980-2107."""
    t += t % 2
    return min(max(t, DOS_FIRST), DOS_LAST)


def extract(tool, archive, into):
    os.makedirs(into)
    env = clean_env(LC_ALL="C.UTF-8")
    if tool == "vurt":
        cmd = [BIN_DIR / "vurt", "-q", "-d", into, archive]
    elif tool == "7z":
        cmd = [required_tool("7z"), "x", "-snl", "-y", f"-o{os.fsdecode(into)}", archive]
    else:
        cmd = [required_tool("bsdtar"), "-xf", archive, "-C", into]
    p = subprocess.run([os.fsdecode(c) for c in cmd], capture_output=True, env=env, timeout=300)
    assert p.returncode == 0, p


@pytest.mark.parametrize("tool", ["vurt", "7z", "bsdtar"])
def test_tree_comes_back_field_by_field(kuv, work, tool):
    root = bytes(work)
    make_tree(root)
    r = kuv("-ry", "a.zip", "t")
    assert r.code == 0, r
    # The FIFO and the device are named, never read (the device would never
    # end) and never stored.
    for name in SPECIALS:
        assert f"\tkuv warning: not a regular file, left out: {name.decode()}\n" in r.stderr

    # A second version within the same second: same time, another size.
    changed = os.path.join(root, b"t/changed.txt")
    mtime = os.stat(changed).st_mtime
    with open(changed, "wb") as f:
        f.write(b"version 2, longer\n")
    os.utime(changed, (mtime, mtime))
    r = kuv("-ruy", "a.zip", "t")
    assert r.code == 0, r
    assert r.stdout.splitlines() == ["updating: t/changed.txt (stored 0%)"]

    expected = tree_facts(root)
    for name in SPECIALS:
        assert expected.pop(name)[0] == "special"
    if tool == "bsdtar":
        # bsdtar (libarchive 3.6) reads no NTFS time: it takes the MS-DOS
        # fields, which hold the nearest time they can.
        for name, facts in expected.items():
            if facts[0] == "file" and not (0 <= facts[3] < 2**31 and
                                           DOS_FIRST <= facts[3] <= DOS_LAST):
                expected[name] = facts[:3] + (nearest_dos_time(facts[3]),)
    into = os.path.join(root, b"restored")
    extract(tool, work / "a.zip", into)
    restored = tree_facts(into)
    assert sorted(restored) == sorted(expected)
    for name in expected:
        assert restored[name] == expected[name], name


# Any time from 1601 to 9999, exact to the second, through vurt and 7-Zip;
# ordinary times keep the 9-byte extended timestamp, the others get the
# 36-byte NTFS field and MS-DOS fields that hold the nearest time.
@pytest.mark.parametrize("when,field", [
    (utc(1601, 1, 1, 0, 0, 0), 0x000A),
    (utc(1901, 12, 13, 20, 45, 51), 0x000A),
    (utc(1969, 12, 31, 23, 59, 59), 0x000A),
    (utc(1970, 1, 1, 0, 0, 1), 0x000A),        # fits 32 bits, not the MS-DOS fields
    (utc(1980, 1, 1, 0, 0, 0), 0x5455),
    (utc(2038, 1, 19, 3, 14, 7), 0x5455),
    (utc(2038, 1, 19, 3, 14, 9), 0x000A),
    (utc(2107, 12, 31, 23, 59, 59), 0x000A),
    (utc(2200, 3, 4, 5, 6, 7), 0x000A),
    (utc(9999, 12, 31, 23, 59, 59), 0x000A),
])
@pytest.mark.parametrize("tool", ["vurt", "7z"])
def test_every_date_round_trips(kuv, tool, when, field):
    # tmpfs keeps any time; ext4 only 1901-2446.
    scratch = tempfile.mkdtemp(dir="/dev/shm")
    try:
        src = os.path.join(scratch, "t")
        os.mkdir(src)
        name = os.path.join(src, "f")
        with open(name, "wb") as f:
            f.write(b"dated\n")
        os.utime(name, (when, when))
        if int(os.stat(name).st_mtime) != when:
            pytest.fail("/dev/shm cannot hold the date: it is no tmpfs")
        r = kuv("-v", "a.zip", "t/f", cwd=scratch)
        assert r.code == 0, r
        clamped = not DOS_FIRST <= when + when % 2 <= DOS_LAST
        note = "kuv diagnostic: t/f: time outside the MS-DOS range"
        assert (note in r.stdout) == clamped, r
        with zipfile.ZipFile(os.path.join(scratch, "a.zip")) as z:
            info = z.getinfo("t/f")
        tag, size = struct.unpack_from("<HH", info.extra)
        assert (tag, size + 4) == (field, 9 if field == 0x5455 else 36)
        assert len(info.extra) == size + 4
        assert calendar.timegm(info.date_time + (0, 0, 0)) == nearest_dos_time(when)
        into = os.path.join(scratch, "out").encode()
        extract(tool, os.path.join(scratch, "a.zip"), into)
        assert int(os.stat(os.path.join(into, b"t/f")).st_mtime) == when
    finally:
        shutil.rmtree(scratch)


def date_directories_and_links(root, when):
    """Gives the directories and links of the tree the time `when`, as if
    they had been made then."""
    for directory, dirs, files in os.walk(os.path.join(root, b"t")):
        for name in dirs + files:
            path = os.path.join(directory, name)
            if os.path.islink(path) or os.path.isdir(path):
                os.utime(path, (when, when), follow_symlinks=False)
    os.utime(os.path.join(root, b"t"), (when, when))


# The same tree, made in another order (and, with SOURCE_DATE_EPOCH, on
# another day), gives the same archive byte for byte.
@pytest.mark.parametrize("days_apart,epoch", [(0, None), (3, utc(2024, 1, 1))])
def test_same_tree_same_archive(kuv, work, days_apart, epoch):
    archives = []
    for n, reverse in enumerate([False, True]):
        root = work / f"made{n}"
        root.mkdir()
        make_tree(bytes(root), reverse=reverse)
        date_directories_and_links(bytes(root), utc(2025, 6, 7) + n * days_apart * 86400)
        env = {"SOURCE_DATE_EPOCH": None if epoch is None else str(epoch)}
        r = kuv("-rqy", "a.zip", "t", cwd=root, env=env)
        assert r.code == 0, r
        archives.append((root / "a.zip").read_bytes())
    assert archives[0] == archives[1]
    with zipfile.ZipFile(work / "made0" / "a.zip") as z:
        names = z.namelist()
        times = {i.filename: struct.unpack_from("<HHBi", i.extra)[3]
                 for i in z.infolist() if i.extra[:2] == b"UT"}
    assert names == sorted(names, key=os.fsencode)
    assert times["t/plain.txt"] == utc(2021, 3, 4, 5, 6, 7)
    if epoch is not None:
        # Later times are recorded as the epoch; earlier ones as they are.
        assert times["t/y2040.txt"] == times["t/"] == times["t/link"] == epoch
        assert times["t/future.txt"] == epoch


# A name without the UTF-8 flag is taken as bytes when the entry was made on
# a Unix host (as kuv makes them), and as code page 437 when made on MS-DOS.
@pytest.mark.parametrize("host,restored", [(3, b"caf\x82"), (0, "café".encode())])
def test_vurt_names_by_host(kuv, work, host, restored):
    (work / os.fsdecode(b"caf\x82")).write_bytes(b"x\n")
    r = kuv("-q", "a.zip", os.fsdecode(b"caf\x82"))
    assert r.code == 0, r
    data = bytearray((work / "a.zip").read_bytes())
    central = data.index(b"PK\x01\x02")
    assert data[central + 5] == 3 and struct.unpack_from("<H", data, central + 8)[0] & 0x800 == 0
    data[central + 5] = host
    (work / "a.zip").write_bytes(bytes(data))
    extract("vurt", work / "a.zip", bytes(work / "out"))
    assert os.listdir(bytes(work / "out")) == [restored]
