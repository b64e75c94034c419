"""What kinds of files become entries, and under which names: special files
(FIFOs, devices) named or met in a walk, names that reach outside the
current directory, and the fields that independent readers see."""
import os
import socket
import stat
import struct
import subprocess
import zipfile

import pytest

from conftest import required_tool


def entries(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {i.filename: i for i in z.infolist()}


def contents(path):
    with zipfile.ZipFile(path) as z:
        return {name: z.read(name) for name in z.namelist()}


# ------------------------------------------------------------ special files

def make_special(work, kind):
    """A FIFO, a character device (/dev/zero's numbers), a socket, or a link
    to a device, named `special` in d/ beside a plain file."""
    (work / "d").mkdir()
    (work / "d" / "plain").write_bytes(b"plain\n")
    target = work / "d" / "special"
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root (the tests run as root in CI)")
        os.mknod(target, stat.S_IFCHR | 0o600, os.makedev(1, 5))
    elif kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(target))
        listener.close()
    else:
        os.symlink("/dev/zero", target)


# FIFOs, devices and sockets are never read and never stored as regular
# files, whether named, matched or met by -r, with or without -S: each is
# named in a warning, and a name the user gave makes the run end with 18.
# (/dev/zero read as data would never end; a FIFO without a writer would
# wait for one.)
@pytest.mark.parametrize("kind", ["fifo", "device", "socket", "link to device"])
@pytest.mark.parametrize("args,code", [
    (["a", "d/special", "d/plain"], 18),
    (["-r", "a", "d"], 0),
    (["-rS", "a", "d"], 0),
    (["a", "d/*"], 0),
    (["-y", "a", "d/special", "d/plain"], 18),
])
def test_special_files_are_left_out_and_named(kuv, work, kind, args, code):
    make_special(work, kind)
    if kind == "link to device" and "-y" in args:
        code = 0  # the link itself is stored, as a link
    r = kuv(*args)
    assert r.code == code, r
    names = set(entries(work / "a.kuv"))
    assert "d/plain" in names
    if kind == "link to device" and "-y" in args:
        assert r.stderr == ""
        info = entries(work / "a.kuv")["d/special"]
        assert stat.S_ISLNK(info.external_attr >> 16)
        assert contents(work / "a.kuv")["d/special"] == b"/dev/zero"
    else:
        assert "d/special" not in names
        assert "\tkuv warning: not a regular file, left out: d/special\n" in r.stderr


# -d reads nothing: a FIFO on disk does not keep its name from selecting
# the entry of that name.
def test_delete_by_the_name_of_a_fifo(kuv, work):
    (work / "p").write_bytes(b"once a file\n")
    (work / "f").write_bytes(b"f\n")
    assert kuv("-q", "a", "p", "f").code == 0
    (work / "p").unlink()
    os.mkfifo(work / "p")
    r = kuv("-d", "a", "p")
    assert (r.code, r.stdout, r.stderr) == (0, "deleting: p\n", ""), r
    assert contents(work / "a.kuv") == {"f": b"f\n"}


# -k entries cannot say that they are links: -y gives way, with a warning,
# and the link is followed as without it.
def test_links_are_followed_under_dos_names(kuv, work):
    (work / "f").write_bytes(b"data\n")
    os.symlink("f", work / "l")
    r = kuv("-ky", "a", "l")
    assert r.code == 0, r
    assert r.stderr == "\tkuv warning: can't store links as links with -k, -y ignored\n"
    assert contents(work / "a.kuv") == {"L": b"data\n"}


# -------------------------------------------------------------- name forms

@pytest.mark.parametrize("args,stored", [
    # Separators and "./" pairs in any mix at the start.
    ([".//f.txt", "././/sub/g.txt"], ["f.txt", "sub/g.txt"]),
    (["/./{here}/f.txt"], ["{here_stored}/f.txt"]),
    # Leading "../" pairs go too, as tar drops them; with -k the components
    # 8.3 cannot hold go, never leaving a leading '/'.
    (["../up.txt", ".//../sub/g.txt"], ["up.txt", "sub/g.txt"]),
    (["-k", "../up.txt", "./..//sub/g.txt", ".../x.txt"], ["UP.TXT", "SUB/G.TXT", "X.TXT"]),
])
def test_names_are_stored_relative(kuv, work, args, stored):
    # The run starts in here/, one level below the files.
    here = work / "here"
    (here / "sub").mkdir(parents=True)
    (here / "f.txt").write_bytes(b"f\n")
    (here / "sub" / "g.txt").write_bytes(b"g\n")
    (work / "up.txt").write_bytes(b"up\n")
    (work / "sub").mkdir()
    (work / "sub" / "g.txt").write_bytes(b"g\n")
    (here / "...").mkdir()
    (here / "..." / "x.txt").write_bytes(b"x\n")
    subs = dict(here=str(here), here_stored=str(here).lstrip("/"))
    args = [a.format(**subs) for a in args]
    stored = [s.format(**subs) for s in stored]
    r = kuv(*args[:-len(stored)], "a", *args[-len(stored):], cwd=here)
    assert r.code == 0, r
    names = list(entries(here / "a.kuv"))
    assert names == stored
    assert not any(n.startswith("/") for n in names)


# ------------------------------------------------- translation on a pipe

@pytest.mark.parametrize("option,data,stored", [
    ("-l", b"one\ntwo\n" * 300, b"one\r\ntwo\r\n" * 300),
    ("-ll", b"one\r\ntwo\r\n" * 300, b"one\ntwo\n" * 300),
])
@pytest.mark.parametrize("level", ["-6", "-0"])
def test_translated_entries_on_a_pipe_stream_correctly(kuv, work, option, data, stored, level):
    # The archive goes to a pipe, so its local headers are written before the
    # translated length is known: they must not announce the file's length.
    (work / "t.txt").write_bytes(data)
    r = kuv(option, level, "-", "t.txt")
    assert r.code == 0, r
    raw = r.out
    (work / "o.zip").write_bytes(raw)
    info = entries(work / "o.zip")["t.txt"]
    assert info.flag_bits & 8
    _sig, _v, _f, _m, _t, _d, crc, csize, usize = struct.unpack_from("<IHHHHHIII", raw, 0)
    assert (crc, csize, usize) == (0, 0, 0)
    assert contents(work / "o.zip") == {"t.txt": stored}
    # A streaming reader goes by the local headers alone.
    p = subprocess.run([required_tool("bsdtar"), "-xOf", "-"], input=raw, capture_output=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == stored


def test_existing_names_with_wildcard_characters(kuv, work):
    # Such names are legal here; named, they are the file, not a pattern.
    for name in ("photo [1].jpg", "photo 1.jpg", "what?", "star*"):
        (work / name).write_bytes(name.encode())
    r = kuv("a", "photo [1].jpg", "what?", "star*")
    assert r.code == 0, r
    assert contents(work / "a.kuv") == {"photo [1].jpg": b"photo [1].jpg", "what?": b"what?",
                                        "star*": b"star*"}
    # A pattern that is no file's name still expands.
    r = kuv("b", "photo [0-9].jpg")
    assert r.code == 0, r
    assert list(entries(work / "b.kuv")) == ["photo 1.jpg"]


# ----------------------------------------------------- fields of entries

def raw_name(info):
    """The name bytes as stored (zipfile reads them as UTF-8 with the flag,
    else as cp437)."""
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def test_attribute_bytes_and_directory_fields(kuv, work):
    d = work / "d"
    (d / "sub").mkdir(parents=True)
    (d / ".hid").mkdir()
    (d / "plain").write_bytes(b"plain\n")
    (d / "ro").write_bytes(b"read only\n")
    os.chmod(d / "ro", 0o444)
    (d / ".dot").write_bytes(b"dot\n")
    os.symlink("plain", d / "to_plain")
    os.symlink("sub", d / "to_sub")
    (d / "sub" / "inner").write_bytes(b"inner\n")
    r = kuv("-rS", "a", "d")
    assert r.code == 0, r
    # Nothing is hidden: dot-files carry no 0x02.
    dos_bytes = {"d/": 0x10, "d/sub/": 0x10, "d/sub/inner": 0x20, "d/.hid/": 0x10,
                 "d/plain": 0x20, "d/ro": 0x21, "d/.dot": 0x20, "d/to_plain": 0x20,
                 "d/to_sub/": 0x10, "d/to_sub/inner": 0x20}
    found = entries(work / "a.kuv")
    assert {n: i.external_attr & 0xFFFF for n, i in found.items()} == dos_bytes
    # Above it the mode of what the name leads to (links are followed).
    for name, info in found.items():
        assert info.external_attr >> 16 == os.stat(work / name).st_mode, name
    # Links are followed: their entries hold what they lead to.
    data = contents(work / "a.kuv")
    assert data["d/to_plain"] == b"plain\n" and data["d/to_sub/inner"] == b"inner\n"

    raw = (work / "a.kuv").read_bytes()
    for name, info in found.items():
        assert (info.create_system, info.create_version) == (3, 23)
        assert len(info.extra) == 9 and info.extra[:5] == b"UT\x05\x00\x01"
        local = struct.unpack_from("<IHHHHHIIIHH", raw, info.header_offset)
        local_extra = raw[info.header_offset + 30 + local[9]:][:local[10]]
        assert local_extra == info.extra, name
        if name.endswith("/"):
            assert (info.compress_type, info.CRC, info.compress_size, info.file_size,
                    info.extract_version, info.flag_bits) == (0, 0, 0, 0, 10, 0), name


def test_names_keep_their_bytes(kuv, work):
    names = ["with space.txt", "ünïcödé.txt", "ÄPFEL.TXT", "tab\there"]
    for name in names:
        (work / name).write_bytes(name.encode())
    r = kuv("a", *names)
    assert r.code == 0, r
    stored = {raw_name(i): i for i in entries(work / "a.kuv").values()}
    # Every byte passes as it is, case and all.
    assert sorted(stored) == sorted(n.encode() for n in names)
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.read(stored["ÄPFEL.TXT".encode()]) == "ÄPFEL.TXT".encode()
    # UTF-8 names carry the flag; plain ASCII ones do not.
    assert {n: i.flag_bits & 0x800 for n, i in stored.items()} == {
        n.encode(): (0x800 if not n.isascii() else 0) for n in names}


def test_listed_name_with_a_nul_byte_is_skipped(kuv, work):
    # The system would open the part before the NUL; the archive would have
    # stored the whole line as the name.
    (work / "a").mkdir()
    (work / "f.txt").write_bytes(b"f\n")
    r = kuv("-@", "t", input=b"a\0b\nf.txt\n")
    assert r.code == 0, r
    assert r.stderr == "\tkuv warning: name holds a NUL byte, skipped: a?b\n"
    assert list(entries(work / "t.kuv")) == ["f.txt"]


def test_file_and_directory_with_the_same_name(kuv, work):
    # Entries made from a file and a directory whose names now stand for the
    # other kind are copied over unchanged.
    (work / "x").write_bytes(b"was a file\n")
    (work / "y").mkdir()
    for name in ("x", "y"):
        os.utime(work / name, (1577880000, 1577880000))  # 2020
    assert kuv("a", "x", "y").code == 0
    before = entries(work / "a.kuv")
    os.remove(work / "x")
    (work / "x").mkdir()
    os.rmdir(work / "y")
    (work / "y").write_bytes(b"now a file\n")

    r = kuv("-f", "a")
    assert r.code == 18, r
    assert r.stdout == "freshening: x\nfreshening: y/\n"
    assert r.stderr == ("\tkuv warning: file and directory with the same name: x\n"
                        "\tkuv warning: will just copy entry over: x\n"
                        "\tkuv warning: file and directory with the same name: y/\n"
                        "\tkuv warning: will just copy entry over: y/\n")
    after = entries(work / "a.kuv")
    assert list(after) == ["x", "y/"]
    for name in after:
        assert (after[name].CRC, after[name].date_time, after[name].external_attr) == \
            (before[name].CRC, before[name].date_time, before[name].external_attr)
    assert contents(work / "a.kuv")["x"] == b"was a file\n"
