"""Putting the new archive in the old one's place (symbolic and hard links,
another file system), removing moved files and the directories they leave,
and file times at the edges of the MS-DOS range."""
import os
import pathlib
import struct
import tempfile
import zipfile

import pytest


def names(archive):
    with zipfile.ZipFile(archive) as z:
        return sorted(z.namelist())


def content(archive, name):
    with zipfile.ZipFile(archive) as z:
        return z.read(name)


def make_tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def test_update_through_symbolic_link_replaces_its_target(kuv, work):
    (work / "real").mkdir()
    (work / "a.txt").write_bytes(b"one\n")
    assert kuv("real/arc", "a.txt").code == 0
    os.symlink("real/arc.kuv", work / "link.kuv")
    (work / "b.txt").write_bytes(b"two\n")
    r = kuv("link.kuv", "b.txt")
    assert r.code == 0, r
    assert (work / "link.kuv").is_symlink()
    assert os.readlink(work / "link.kuv") == "real/arc.kuv"
    assert names(work / "real/arc.kuv") == ["a.txt", "b.txt"]
    # No temporary file is left beside the link or the target.
    assert sorted(os.listdir(work)) == ["a.txt", "b.txt", "link.kuv", "real"]
    assert os.listdir(work / "real") == ["arc.kuv"]


def test_update_of_hard_linked_archive_renames_and_the_other_link_keeps_the_old(kuv, work):
    # Writing over the file that both names share would leave both half
    # written if the run died meanwhile: the name gets a new file.
    (work / "a.txt").write_bytes(b"one\n")
    assert kuv("arc", "a.txt").code == 0
    os.link(work / "arc.kuv", work / "other.kuv")
    old = (work / "arc.kuv").read_bytes()
    inode = os.stat(work / "arc.kuv").st_ino
    (work / "b.txt").write_bytes(b"two\n")
    r = kuv("arc", "b.txt")
    assert r.code == 0, r
    assert "\tkuv warning: other hard links keep the old kuv file: arc.kuv\n" in r.stderr
    assert os.stat(work / "arc.kuv").st_ino != inode
    assert os.stat(work / "other.kuv").st_ino == inode
    assert names(work / "arc.kuv") == ["a.txt", "b.txt"]
    assert (work / "other.kuv").read_bytes() == old
    assert sorted(os.listdir(work)) == ["a.txt", "arc.kuv", "b.txt", "other.kuv"]


def test_temporary_directory_on_another_file_system(kuv, work):
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    with tempfile.TemporaryDirectory(dir="/dev/shm") as other:
        if os.stat(other).st_dev == os.stat(work).st_dev:
            pytest.skip("/dev/shm is on the same file system")
        (work / "a.txt").write_bytes(b"alpha\n" * 1000)
        assert kuv("arc", "a.txt").code == 0
        (work / "b.txt").write_bytes(b"beta\n" * 1000)
        r = kuv("-b", other, "arc", "b.txt")
        assert r.code == 0, r
        assert content(work / "arc.kuv", "b.txt") == b"beta\n" * 1000
        assert os.listdir(other) == []
        assert sorted(os.listdir(work)) == ["a.txt", "arc.kuv", "b.txt"]


def test_move_removes_files_then_emptied_directories(kuv, work):
    make_tree(work, {"a/b/x.c": b"x\n", "a/y.c": b"y\n", "k/keep.c": b"k\n", "k/moved.c": b"m\n"})
    r = kuv("-rm", "arc", "a", "k/moved.c")
    assert r.code == 0, r
    assert names(work / "arc.kuv") == ["a/", "a/b/", "a/b/x.c", "a/y.c", "k/moved.c"]
    assert not (work / "a").exists()
    assert (work / "k/keep.c").exists()
    assert not (work / "k/moved.c").exists()


def test_move_without_directory_entries_removes_parents(kuv, work):
    make_tree(work, {"a/b/x.c": b"x\n", "a/y.c": b"y\n", "c/d/z.c": b"z\n", "c/other": b"o\n"})
    r = kuv("-rmD", "arc", "a", "c/d")
    assert r.code == 0, r
    assert names(work / "arc.kuv") == ["a/b/x.c", "a/y.c", "c/d/z.c"]
    assert not (work / "a").exists()
    assert not (work / "c/d").exists()
    assert (work / "c/other").exists()


def test_move_verbose_lines(kuv, work):
    make_tree(work, {"d/f.c": b"f\n"})
    r = kuv("-rmv", "arc", "d")
    assert r.code == 0, r
    lines = r.stdout.splitlines(keepends=True)
    assert "kuv diagnostic: deleting file d/f.c\n" in lines
    assert "deleting directory d (if empty)                \n" in lines
    assert not (work / "d").exists()


def timestamp_field(extra):
    """The modification time of the 'UT' block of an extra field, or None."""
    while len(extra) >= 4:
        tag, size = struct.unpack_from("<HH", extra)
        if tag == 0x5455 and size >= 5 and extra[4] & 1:
            return struct.unpack_from("<i", extra, 5)[0]
        extra = extra[4 + size:]
    return None


# (file time as seconds since 1970 UTC, expected entry date, expected 'UT' time)
TIMES = [
    (1262347201, (2010, 1, 1, 12, 0, 2), 1262347201),        # odd seconds round up
    (157766399, (1980, 1, 1, 0, 0, 0), 157766399),           # 1974-12-31: before 1980
    (4354819200, (2107, 12, 31, 23, 59, 58), None),          # 2108: clamped, beyond 32 bits
    (2147483647, (2038, 1, 19, 3, 14, 8), 2147483647),       # the last 32-bit second
]


@pytest.mark.parametrize("mtime,date,unix", TIMES, ids=[str(t[0]) for t in TIMES])
def test_file_times_at_the_edges(kuv, work, mtime, date, unix):
    (work / "f.txt").write_bytes(b"data\n")
    try:
        os.utime(work / "f.txt", (mtime, mtime))
    except (OverflowError, OSError):
        pytest.skip("the file system cannot hold this time")
    r = kuv("arc", "f.txt")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "arc.kuv") as z:
        info = z.getinfo("f.txt")
        assert info.date_time == date
        assert timestamp_field(info.extra) == unix
