"""Putting the new archive in the old one's place (symbolic and hard links,
another file system), removing moved files and the directories they leave,
and file times at the edges of the MS-DOS range."""
import calendar
import os
import struct
import subprocess
import zipfile

import pytest

from conftest import clean_env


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


def test_temporary_directory_on_another_file_system(kuv, work, small_disk):
    other = small_disk
    assert os.stat(other).st_dev != os.stat(work).st_dev
    (work / "a.txt").write_bytes(b"alpha\n" * 1000)
    assert kuv("arc", "a.txt").code == 0
    (work / "b.txt").write_bytes(b"beta\n" * 1000)
    r = kuv("-b", other, "arc", "b.txt")
    assert r.code == 0, r
    assert content(work / "arc.kuv", "b.txt") == b"beta\n" * 1000
    assert content(work / "arc.kuv", "a.txt") == b"alpha\n" * 1000
    assert os.listdir(other) == []
    assert sorted(os.listdir(work)) == ["a.txt", "arc.kuv", "b.txt", other.name]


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


def test_update_and_move_deletes_only_what_the_archive_holds(kuv, work):
    """-um with work to do: a changed file is stored anew and deleted, a new
    one added and deleted, an unchanged one deleted (its entry holds it); a
    file older than its entry is kept, for the archive holds other data."""
    t2020, t2019, t2021 = (calendar.timegm((y, 6, 1, 12, 0, 0)) for y in (2020, 2019, 2021))
    make_tree(work, {"same": b"same\n", "changed": b"old\n", "older": b"entry data\n"})
    for name in ("same", "changed", "older"):
        os.utime(work / name, (t2020, t2020))
    assert kuv("-q", "a", "same", "changed", "older").code == 0
    make_tree(work, {"changed": b"new\n", "older": b"older file data\n", "new": b"brand new\n"})
    os.utime(work / "changed", (t2021, t2021))
    os.utime(work / "older", (t2019, t2019))
    r = kuv("-um", "a", "same", "changed", "older", "new")
    assert r.code == 0, r
    assert r.stderr == ""
    assert [line.split(" (")[0] for line in r.stdout.splitlines()] == [
        "updating: changed", "  adding: new"]
    assert sorted(os.listdir(work)) == ["a.kuv", "older"]
    assert (work / "older").read_bytes() == b"older file data\n"
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert {i.filename: z.read(i) for i in z.infolist()} == {
            "same": b"same\n", "changed": b"new\n", "older": b"entry data\n",
            "new": b"brand new\n"}


def test_shrinking_a_hard_linked_archive_leaves_no_old_tail(kuv, work):
    """Deleting entries makes the new archive shorter than the old one.  Its
    name must hold exactly the new archive, ending in its own end record, with
    nothing of the old archive behind it; the other link holds either the same
    (the archive was rewritten in place) or the whole old archive."""
    make_tree(work, {f"f{i}.txt": b"%d\n" % i * 3000 for i in range(6)})
    assert kuv("-q", "arc", *[f"f{i}.txt" for i in range(6)]).code == 0
    os.link(work / "arc.kuv", work / "other.kuv")
    old = (work / "arc.kuv").read_bytes()
    r = kuv("-d", "arc", "f1.txt", "f2.txt", "f3.txt", "f4.txt")
    assert r.code == 0, r
    new = (work / "arc.kuv").read_bytes()
    assert len(new) < len(old) // 2
    end = new.rfind(b"PK\x05\x06")
    assert end == len(new) - 22, "the archive ends with its end record"
    entries, size, offset = struct.unpack("<HII", new[end + 10:end + 20])
    assert (entries, offset + size) == (2, end)
    assert names(work / "arc.kuv") == ["f0.txt", "f5.txt"]
    assert content(work / "arc.kuv", "f5.txt") == b"5\n" * 3000
    assert (work / "other.kuv").read_bytes() in (new, old)
    assert sorted(os.listdir(work)) == sorted(["arc.kuv", "other.kuv"] +
                                              [f"f{i}.txt" for i in range(6)])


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
    (157766399, (1980, 1, 1, 0, 0, 0), None),                # 1974-12-31: NTFS time instead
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


def test_hard_linked_archive_on_a_full_disk(kuv_exe, small_disk):
    """A hard-linked archive on a file system that really fills up (a small
    tmpfs: ENOSPC, not a size limit).  The new archive fits beside the old
    one, but not twice.  Whatever way the archive is replaced, no name may
    lose its archive or be left with a half-written one: either both names
    keep the old archive (and the run fails, naming the new archive left
    behind), or the archive's name holds the complete new archive while the
    other link keeps the old one."""
    outside = small_disk.parent
    (outside / "r1").write_bytes(os.urandom(300_000))
    (outside / "r2").write_bytes(os.urandom(300_000))
    run = lambda *a: subprocess.run([str(kuv_exe)] + list(a), cwd=small_disk,
                                    env=clean_env(), capture_output=True)
    assert run("-qj", "a", "../r1").returncode == 0
    old = (small_disk / "a.kuv").read_bytes()
    os.link(small_disk / "a.kuv", small_disk / "other.kuv")
    r = run("-j", "a", "../r2")
    stderr = r.stderr.decode()
    assert (small_disk / "other.kuv").read_bytes() == old, r
    assert (small_disk / "a.kuv").exists(), r
    now = (small_disk / "a.kuv").read_bytes()
    if now == old:
        assert r.returncode == 14, r
        assert "No space left on device" in stderr
        assert os.stat(small_disk / "a.kuv").st_ino == os.stat(small_disk / "other.kuv").st_ino
        left = sorted(set(os.listdir(small_disk)) - {"a.kuv", "other.kuv"})
        assert len(left) == 1, r
        assert f"new kuv file left as: {left[0]}" in stderr, r
        complete = small_disk / left[0]
    else:
        assert r.returncode == 0, r
        assert sorted(os.listdir(small_disk)) == ["a.kuv", "other.kuv"]
        complete = small_disk / "a.kuv"
    with zipfile.ZipFile(complete) as z:
        assert z.testzip() is None
        assert {i.filename: z.read(i) for i in z.infolist()} == {
            "r1": (outside / "r1").read_bytes(), "r2": (outside / "r2").read_bytes()}
