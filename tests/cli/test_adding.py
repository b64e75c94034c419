"""Adding and replacing entries: the progress lines, the update and freshen
actions, moving files, the levels and the store rules, line-end translation,
the timestamp field, date windows, appending in place, standard input and
output through pipes, files that fail to open or read, and archives that
independent readers accept with the content given."""
import os
import random
import resource
import socket
import struct
import subprocess
import zipfile

import pytest

from conftest import clean_env, other_readers_accept


LOCAL = struct.Struct("<IHHHHHIIIHH")      # the 30-byte local header
DESCRIPTOR = struct.Struct("<IIII")        # signature, crc, sizes
DESCRIPTOR_SIGNATURE = 0x08074B50


def savings(total, compressed):
    if total >= 0x1000000:
        total = (total >> 8) + ((total & 0xFF) >= 128)
        compressed = (compressed >> 8) + ((compressed & 0xFF) >= 128)
    if total <= compressed:
        return 0
    return ((200 * (total - compressed)) // total + 1) // 2


def stats(info):
    """The statistics that complete an entry's progress line."""
    if info.compress_type == zipfile.ZIP_DEFLATED:
        return f" (deflated {savings(info.file_size, info.compress_size)}%)\n"
    return " (stored 0%)\n"


def progress(path, *lines):
    """The expected progress text: (verb, name) pairs, statistics taken from
    the central directory of the archive at `path`."""
    with zipfile.ZipFile(path) as z:
        return "".join(f"{verb}{name}{stats(z.getinfo(name))}" for verb, name in lines)


def text_data(lines=3000):
    return "".join(f"line {i} of some text that repeats {i % 17}\n"
                   for i in range(lines)).encode()


def random_data(size, seed=1):
    return random.Random(seed).randbytes(size)


def local_header(raw, info):
    fields = LOCAL.unpack_from(raw, info.header_offset)
    (sig, version, flags, method, _time, _date, crc, csize, usize, nlen, xlen) = fields
    assert sig == 0x04034B50
    return dict(version=version, flags=flags, method=method, crc=crc, csize=csize,
                usize=usize, name_length=nlen, extra_length=xlen,
                data=info.header_offset + 30 + nlen + xlen)


def check_with_peers(path, expected):
    """The archive passes Python's zipfile, 7-Zip and bsdtar, and holds
    exactly the expected entries with the expected content."""
    other_readers_accept(path, expected)


def set_time(path, year, month=6, day=1):
    import calendar
    t = calendar.timegm((year, month, day, 12, 0, 0))
    os.utime(path, (t, t))


# ---------------------------------------------------------------------------

def test_add_new_files(kuv, work):
    contents = {"text.txt": text_data(), "noise.bin": random_data(5000),
                "empty": b"", "sub/inner.txt": b"inside\n" * 50}
    for name, data in contents.items():
        (work / name).parent.mkdir(exist_ok=True)
        (work / name).write_bytes(data)
    r = kuv("a", "text.txt", "noise.bin", "empty", "sub/inner.txt")
    assert r.code == 0, r
    assert r.stderr == ""
    assert r.stdout == progress(work / "a.kuv", ("  adding: ", "text.txt"),
                                ("  adding: ", "noise.bin"), ("  adding: ", "empty"),
                                ("  adding: ", "sub/inner.txt"))
    check_with_peers(work / "a.kuv", contents)

    raw = (work / "a.kuv").read_bytes()
    with zipfile.ZipFile(work / "a.kuv") as z:
        text, noise, empty = (z.getinfo(n) for n in ("text.txt", "noise.bin", "empty"))
        assert text.compress_type == zipfile.ZIP_DEFLATED and text.internal_attr == 1
        # Data that do not shrink and fit one block are stored on a seekable
        # output.
        assert noise.compress_type == zipfile.ZIP_STORED and noise.internal_attr == 0
        assert (empty.compress_type, empty.CRC, empty.file_size, empty.compress_size) == \
            (zipfile.ZIP_STORED, 0, 0, 0)
        for info in z.infolist():
            assert info.flag_bits & 8 == 0, "local header rewritten, no descriptor"
            assert info.create_version == 23 and info.create_system == 3
            assert info.extract_version == (20 if info.compress_type else 10)
            assert info.external_attr & 0xFF == 0x20, "archive bit"
            assert info.external_attr >> 16 == os.stat(work / info.filename).st_mode, \
                "the Unix mode above the MS-DOS byte"
            local = local_header(raw, info)
            assert (local["flags"], local["method"], local["crc"], local["csize"],
                    local["usize"]) == (info.flag_bits, info.compress_type, info.CRC,
                                        info.compress_size, info.file_size)
            assert local["version"] == info.extract_version


def test_replacing_keeps_order_and_copies_the_rest(kuv, work):
    (work / "one").write_bytes(b"first version\n" * 100)
    (work / "two").write_bytes(b"stays as it is\n" * 100)
    assert kuv("a", "one", "two").code == 0
    before = zipfile.ZipFile(work / "a.kuv").getinfo("two")
    old_two = (work / "a.kuv").read_bytes()[before.header_offset:][:30 + 3 + before.compress_size]

    (work / "one").write_bytes(b"second version, longer than the first\n" * 300)
    (work / "three").write_bytes(b"new\n")
    r = kuv("a", "one", "three")
    assert r.code == 0, r
    assert r.stdout == progress(work / "a.kuv", ("updating: ", "one"),
                                ("  adding: ", "three"))
    check_with_peers(work / "a.kuv", {"one": (work / "one").read_bytes(),
                                      "two": b"stays as it is\n" * 100, "three": b"new\n"})
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert [i.filename for i in z.infolist()] == ["one", "two", "three"]
        after = z.getinfo("two")
    raw = (work / "a.kuv").read_bytes()
    assert raw[after.header_offset:][:len(old_two)] == old_two, "kept entry copied byte for byte"


def test_update_and_freshen(kuv, work):
    for name in ("old", "changed"):
        (work / name).write_bytes(name.encode() * 100)
        set_time(work / name, 2020)
    assert kuv("a", "old", "changed").code == 0

    # Nothing newer: -u and -f have nothing to do, silently.
    for action in ("-u", "-f"):
        r = kuv(action, "a", "old", "changed")
        assert (r.code, r.stdout, r.stderr) == (12, "", ""), r
        r = kuv(action, "a")
        assert (r.code, r.stdout, r.stderr) == (12, "", ""), r

    (work / "changed").write_bytes(b"changed again\n" * 80)
    set_time(work / "changed", 2021)
    (work / "brand_new").write_bytes(b"new file\n")
    before = (work / "a.kuv").read_bytes()

    r = kuv("-f", "a")  # freshen: changed files already in the archive only
    assert r.code == 0, r
    assert r.stdout == progress(work / "a.kuv", ("freshening: ", "changed"))
    check_with_peers(work / "a.kuv", {"old": b"old" * 100,
                                      "changed": b"changed again\n" * 80})

    (work / "a.kuv").write_bytes(before)
    r = kuv("-u", "a", "old", "changed", "brand_new")
    assert r.code == 0, r
    assert r.stdout == progress(work / "a.kuv", ("updating: ", "changed"),
                                ("  adding: ", "brand_new"))
    check_with_peers(work / "a.kuv", {"old": b"old" * 100, "changed": b"changed again\n" * 80,
                                      "brand_new": b"new file\n"})


def test_move_deletes_files_only_after_success(kuv, kuv_exe, work):
    (work / "keep").write_bytes(b"k" * 1000)
    # Incompressible: the archive passes the file size limit while it is written.
    (work / "big").write_bytes(random.Random(7).randbytes(200000))

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    r = subprocess.run([kuv_exe, "-m", "a", "keep", "big"], cwd=work, env=clean_env(),
                       capture_output=True, preexec_fn=small_files)
    assert r.returncode in (10, 14), r  # a write error, not killed by SIGXFSZ
    assert b"File too large" in r.stderr
    assert (work / "keep").exists() and (work / "big").exists()
    assert not (work / "a.kuv").exists(), "no archive is left from a failed run"
    assert [p.name for p in work.iterdir() if p.name.startswith("ku")] == []

    os.remove(work / "big")
    (work / "sub").mkdir()
    (work / "sub" / "x").write_bytes(b"x" * 10)
    r = kuv("-m", "-r", "a", "keep", "sub")
    assert r.code == 0, r
    assert not (work / "keep").exists()
    assert not (work / "sub").exists()
    check_with_peers(work / "a.kuv", {"keep": b"k" * 1000, "sub/": None, "sub/x": b"x" * 10})


@pytest.mark.parametrize("level,method,level_bits", [
    ("-0", zipfile.ZIP_STORED, 0),
    ("-1", zipfile.ZIP_DEFLATED, 4),
    ("-2", zipfile.ZIP_DEFLATED, 4),
    ("-3", zipfile.ZIP_DEFLATED, 0),
    ("-6", zipfile.ZIP_DEFLATED, 0),
    ("-7", zipfile.ZIP_DEFLATED, 0),
    ("-8", zipfile.ZIP_DEFLATED, 2),
    ("-9", zipfile.ZIP_DEFLATED, 2),
])
def test_levels_and_their_flag_bits(kuv, work, level, method, level_bits):
    data = text_data(5000)
    (work / "t.txt").write_bytes(data)
    r = kuv(level, "a", "t.txt")
    assert r.code == 0, r
    assert r.stdout == progress(work / "a.kuv", ("  adding: ", "t.txt"))
    with zipfile.ZipFile(work / "a.kuv") as z:
        info = z.getinfo("t.txt")
        assert info.compress_type == method
        assert info.flag_bits == level_bits
        local = local_header((work / "a.kuv").read_bytes(), info)
        assert local["flags"] == level_bits
    check_with_peers(work / "a.kuv", {"t.txt": data})


def test_levels_trade_size(kuv, work):
    data = text_data(20000)
    (work / "t.txt").write_bytes(data)
    sizes = {}
    for level in ("-1", "-9"):
        assert kuv(level, f"a{level}", "t.txt").code == 0
        sizes[level] = zipfile.ZipFile(work / f"a{level}.kuv").getinfo("t.txt").compress_size
    assert sizes["-9"] < sizes["-1"]


@pytest.mark.parametrize("args,stored", [
    ([], {"x.ZOO", "y.arc", "z.Z"}),            # default list, case ignored
    (["-n", ".txt"], {"plain.txt"}),
    (["-n", ".txt:.arc"], {"plain.txt", "y.arc"}),
    (["-n", ":"], set()),                        # list cleared
    (["-9"], set()),                             # -9 unsets the list
    (["-n", ".q::.r"], {"x.ZOO", "y.arc", "z.Z", "plain.txt"}),  # empty element
])
def test_store_suffixes(kuv, work, args, stored):
    names = ["x.ZOO", "y.arc", "z.Z", "plain.txt"]
    data = text_data(500)
    for name in names:
        (work / name).write_bytes(data)
    r = kuv(*args, "a", *names)
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        got = {i.filename for i in z.infolist() if i.compress_type == zipfile.ZIP_STORED}
    assert got == stored
    check_with_peers(work / "a.kuv", {n: data for n in names})


def test_line_end_translation(kuv, work):
    (work / "unix.txt").write_bytes(b"one\ntwo\nthree\n" * 200)
    (work / "dos.txt").write_bytes(b"one\r\ntwo\r\nthree\r\n" * 200 + b"\x1a")
    r = kuv("-l", "to_dos", "unix.txt")
    assert (r.code, r.stderr) == (0, ""), r
    check_with_peers(work / "to_dos.kuv", {"unix.txt": b"one\r\ntwo\r\nthree\r\n" * 200})
    r = kuv("-ll", "to_unix", "dos.txt")
    assert (r.code, r.stderr) == (0, ""), r
    check_with_peers(work / "to_unix.kuv", {"dos.txt": b"one\ntwo\nthree\n" * 200})
    # Through a pipe, with a descriptor, the same translated data.
    r = kuv("-ll", input=b"a\r\nb\r\n" * 1000)
    assert r.code == 0, r
    (work / "piped.kuv").write_bytes(r.out)
    check_with_peers(work / "piped.kuv", {"-": b"a\nb\n" * 1000})


def test_line_ends_on_binary_file_warn(kuv, work):
    data = random_data(30000)
    (work / "bin").write_bytes(data)
    r = kuv("-l", "a", "bin")
    assert r.code == 0, r
    assert r.stderr == "\tkuv warning: -l used on binary file\n"
    assert r.stdout == "  adding: bin" + stats(zipfile.ZipFile(work / "a.kuv").getinfo("bin"))


def extra_blocks(extra):
    blocks, i = {}, 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, i)
        blocks[tag] = extra[i + 4:i + 4 + size]
        i += 4 + size
    return blocks


# Without TZ the zone is the system's own, where it names one.
SYSTEM_ZONE = os.access("/etc/localtime", os.R_OK)


@pytest.mark.parametrize("tz,args,has_field", [
    ("UTC", [], True),
    ("EST5EDT", [], True),
    ("UTC", ["-X"], False),
    ("", [], False),
    (None, [], SYSTEM_ZONE),
])
def test_timestamp_field(kuv, work, tz, args, has_field):
    (work / "f").write_bytes(b"time\n")
    set_time(work / "f", 2021, 3, 4)
    r = kuv(*args, "a", "f", env={"TZ": tz})
    assert r.code == 0, r
    if has_field or args:
        assert r.stderr == ""
    else:
        assert r.stderr == \
            "\tkuv warning: TZ environment variable not found, cannot use UTC times!!\n"
    raw = (work / "a.kuv").read_bytes()
    with zipfile.ZipFile(work / "a.kuv") as z:
        info = z.getinfo("f")
    local = local_header(raw, info)
    local_extra = raw[local["data"] - local["extra_length"]:local["data"]]
    if has_field:
        mtime = int((work / "f").stat().st_mtime)
        field = struct.pack("<HHBi", 0x5455, 5, 1, mtime)
        assert info.extra == field
        assert local_extra == field
    else:
        assert info.extra == b"" and local_extra == b""


def test_dos_names(kuv, work):
    (work / "readme.txt").write_bytes(b"hello\n")
    r = kuv("-k", "a", "readme.txt")
    assert r.code == 0, r
    assert r.stdout == progress(work / "a.kuv", ("  adding: ", "README.TXT"))
    with zipfile.ZipFile(work / "a.kuv") as z:
        info = z.getinfo("README.TXT")
        assert info.create_version == 20
        assert info.external_attr >> 8 == 0, "only the MS-DOS attribute byte"
        assert z.read(info) == b"hello\n"


@pytest.mark.parametrize("args,expected", [
    (["-t", "01012020"], {"new", "boundary"}),       # lower bound inclusive
    (["-tt", "01012020"], {"old"}),                  # upper bound exclusive
    (["-t", "01012019", "-tt", "01012021"], {"old", "boundary"}),
])
def test_date_window(kuv, work, args, expected):
    import calendar
    for name, year in (("old", 2019), ("new", 2021)):
        (work / name).write_bytes(name.encode())
        set_time(work / name, year)
    (work / "boundary").write_bytes(b"b")
    t = calendar.timegm((2020, 1, 1, 0, 0, 0))
    os.utime(work / "boundary", (t, t))
    r = kuv(*args, "a", "old", "new", "boundary")
    assert r.code == 0, r
    assert set(zipfile.ZipFile(work / "a.kuv").namelist()) == expected


def test_append_in_place(kuv, work):
    (work / "first").write_bytes(b"first\n" * 100)
    assert kuv("a", "first").code == 0
    old = (work / "a.kuv").read_bytes()
    with zipfile.ZipFile(work / "a.kuv") as z:
        central = z.start_dir
    ino = (work / "a.kuv").stat().st_ino
    (work / "second").write_bytes(b"second\n" * 100)
    r = kuv("-g", "a", "second")
    assert r.code == 0, r
    assert r.stdout == progress(work / "a.kuv", ("  adding: ", "second"))
    new = (work / "a.kuv").read_bytes()
    assert new[:central] == old[:central], "old entries untouched"
    assert (work / "a.kuv").stat().st_ino == ino, "written in place"
    check_with_peers(work / "a.kuv", {"first": b"first\n" * 100, "second": b"second\n" * 100})


def test_stdin_to_stdout_through_pipes(kuv, work):
    data = text_data(4000)
    (work / "f").write_bytes(random_data(5000))
    r = kuv("-", "f", input=data)  # archive "-": written to standard output
    assert r.code == 0, r
    archive = work / "out.kuv"
    archive.write_bytes(r.out)
    # Progress goes to standard error when the archive takes standard output.
    assert r.stderr == progress(archive, ("  adding: ", "f"))
    check_with_peers(archive, {"f": (work / "f").read_bytes()})

    r = kuv(input=data)  # no arguments: standard input into standard output
    assert r.code == 0, r
    archive.write_bytes(r.out)
    assert r.stderr == progress(archive, ("  adding: ", "-"))
    check_with_peers(archive, {"-": data})
    raw = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo("-")
    assert info.flag_bits == 8, "descriptor flag, no level bits"
    assert info.compress_type == zipfile.ZIP_DEFLATED
    local = local_header(raw, info)
    assert (local["flags"], local["crc"], local["csize"]) == (8, 0, 0)
    end = local["data"] + info.compress_size
    assert DESCRIPTOR.unpack_from(raw, end) == \
        (DESCRIPTOR_SIGNATURE, info.CRC, info.compress_size, info.file_size)
    assert raw[end + 16:end + 20] == b"PK\x01\x02", "central directory follows the descriptor"


def test_pipe_with_level_9_records_no_level_bits(kuv, work):
    (work / "f").write_bytes(text_data(2000))
    r = kuv("-9", "-", "f")
    assert r.code == 0, r
    (work / "o.kuv").write_bytes(r.out)
    with zipfile.ZipFile(work / "o.kuv") as z:
        assert z.getinfo("f").flag_bits == 8
    check_with_peers(work / "o.kuv", {"f": text_data(2000)})


def test_stdout_regular_file_is_rewritten_in_place(kuv_exe, work):
    (work / "f").write_bytes(text_data(1000))
    with open(work / "o.kuv", "wb") as out:
        p = subprocess.run([str(kuv_exe), "-", "f"], stdout=out, stderr=subprocess.PIPE,
                           cwd=work, env=clean_env())
    assert p.returncode == 0, p
    with zipfile.ZipFile(work / "o.kuv") as z:
        assert z.getinfo("f").flag_bits & 8 == 0, "seekable standard output: no descriptor"
    check_with_peers(work / "o.kuv", {"f": text_data(1000)})


def test_store_only_on_pipes_is_refused(kuv, work):
    r = kuv("-0", input=b"some data\n")
    assert r.code == 16, r
    assert r.stderr == ("  adding: -\nkuv error: Invalid command arguments "
                        "(kuv -0 not supported for I/O on pipes or devices)\n")


def test_file_that_cannot_be_opened(kuv, work):
    (work / "good").write_bytes(b"good\n" * 10)
    (work / "sock").write_bytes(b"old content of sock\n" * 10)
    assert kuv("a", "good", "sock").code == 0
    old = zipfile.ZipFile(work / "a.kuv").getinfo("sock")
    old_raw = (work / "a.kuv").read_bytes()
    old_bytes = old_raw[old.header_offset:old.header_offset + 30 + 4 + len(old.extra)
                        + old.compress_size]

    # A socket is never read: named, it is left out with a warning, the
    # run fails, and the old entry of its name is kept.
    os.remove(work / "sock")
    # Bound by relative names (the working directory is `work`): a socket's
    # path is limited to 107 bytes, which a deep scratch directory can pass.
    s = socket.socket(socket.AF_UNIX)
    s.bind("sock")
    s2 = socket.socket(socket.AF_UNIX)
    s2.bind("sock2")
    try:
        r = kuv("a", "sock", "sock2", "good")
    finally:
        s.close()
        s2.close()
    assert r.code == 18, r
    # The old entry of "sock" is copied exactly as it was.
    with zipfile.ZipFile(work / "a.kuv") as z:
        new = z.getinfo("sock")
        assert z.read("sock") == b"old content of sock\n" * 10
        assert "sock2" not in z.namelist()
    raw = (work / "a.kuv").read_bytes()
    assert raw[new.header_offset:new.header_offset + len(old_bytes)] == old_bytes
    for field in ("CRC", "compress_size", "file_size", "flag_bits", "extra", "external_attr",
                  "internal_attr", "date_time", "create_version", "extract_version"):
        assert getattr(new, field) == getattr(old, field), field
    assert r.stdout == progress(work / "a.kuv", ("updating: ", "good"))
    assert r.stderr.splitlines() == ["\tkuv warning: not a regular file, left out: sock",
                                     "\tkuv warning: not a regular file, left out: sock2"]
    check_with_peers(work / "a.kuv", {"good": b"good\n" * 10,
                                      "sock": b"old content of sock\n" * 10})


def test_read_error_leaves_the_file_out_and_exits_18(kuv, work):
    # Reading /proc/self/mem from its start fails with an I/O error.  An empty
    # entry in its place would test good with every reader: it is left out.
    (work / "f").write_bytes(b"fine\n")
    r = kuv("-m", "a", "f", "/proc/self/mem")
    assert r.code == 18, r
    assert "\tkuv warning: could not read input file: proc/self/mem\n" in r.stderr
    assert "\nkuv warning: Input/output error\n" in r.stderr
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.namelist() == ["f"]
        assert z.testzip() is None
    # -m still moves the good file.
    assert not (work / "f").exists()


def lines_of_text(size):
    line = b"a line of text that deflates well, 0123456789\n"
    return (line * (size // len(line) + 1))[:size]


@pytest.mark.parametrize("level,threads", [("-0", "1"), ("-6", "1"), ("-6", "2")])
@pytest.mark.parametrize("old", [False, True], ids=["new-entry", "old-entry"])
@pytest.mark.parametrize("at", ["middle", "last"])
def test_a_read_error_part_way_takes_back_what_was_written(kuv, work, fault_shim, level,
                                                           threads, old, at):
    """A read of big.bin fails after much of it was compressed and written:
    the entry is taken back out of the archive (an old entry of the file is
    kept instead), the entries behind it follow as if it had never been
    started, and the run ends with 18."""
    (work / "a.txt").write_bytes(lines_of_text(5000))
    (work / "z.txt").write_bytes(lines_of_text(7000))
    big = lines_of_text(1 << 20)[:-4096] + random_data(4096)
    if old:
        (work / "big.bin").write_bytes(b"the old big.bin\n")
        assert kuv("-q", "a", "big.bin").code == 0
        set_time(work / "big.bin", 2001)
    (work / "big.bin").write_bytes(big)
    # The archive the run must give: big.bin never read (for an old entry,
    # the same run without the new file).
    (work / "other").mkdir()
    for name in ("a.txt", "z.txt"):
        (work / "other" / name).write_bytes((work / name).read_bytes())
        os.utime(work / "other" / name, ns=(0, os.stat(work / name).st_mtime_ns))
    env = {"KUV_THREADS": threads, "LD_PRELOAD": fault_shim, "FAULT_OPS": "read",
           "FAULT_PATH": "big.bin", "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0"}
    args = [level, "a", "a.txt", "big.bin", "z.txt"]
    before = (work / "a.kuv").read_bytes() if old else None
    counter = work / "other" / "count"
    r = kuv(*args, env=dict(env, FAULT_K="0", FAULT_COUNT=str(counter)))
    assert r.code == 0, r
    reads = int(counter.read_text())
    assert reads >= 4
    k = {"middle": reads // 2, "last": reads - 1}[at]
    if old:
        (work / "a.kuv").write_bytes(before)
    else:
        (work / "a.kuv").unlink()
    r = kuv(*args, env=dict(env, FAULT_K=str(k), FAULT_ERR="EIO"))
    assert r.code == 18, r
    assert "\tkuv warning: could not read input file: big.bin\n" in r.stderr, r
    expected = {"a.txt": lines_of_text(5000), "z.txt": lines_of_text(7000)}
    if old:
        assert "\tkuv warning: will just copy entry over: big.bin\n" in r.stderr, r
        expected["big.bin"] = b"the old big.bin\n"
    check_with_peers(work / "a.kuv", expected)
    if not old:
        # Byte for byte the archive of the other two files alone.
        with zipfile.ZipFile(work / "a.kuv") as z:
            assert z.namelist() == ["a.txt", "z.txt"]
        r = kuv("-q", level, "../b", "a.txt", "z.txt", cwd=work / "other",
                env={"KUV_THREADS": threads})
        assert r.code == 0, r
        assert (work / "a.kuv").read_bytes() == (work / "b.kuv").read_bytes()


# Sizes about the two copy buffers (2 KiB in kuvsmall, 256 KiB in kuv): a
# stored file below the buffer is read whole before its header is written.
STORED_SIZES = [0, 1, 2047, 2048, 2049, 262143, 262144, 262145]


def test_small_stored_files_give_the_bytes_of_the_copy_loop(kuv, work):
    # -v keeps every stored file in the copy loop, whose header is rewritten
    # after the data: the archives must be equal byte for byte.
    (work / "d" / "sub").mkdir(parents=True)
    for size in STORED_SIZES:
        (work / "d" / f"f{size}").write_bytes(random_data(size))
    for level in ("-0", "-6"):
        for name, options in (("held", "-qr"), ("loop", "-qrv")):
            r = kuv(options, level, name, "d")
            assert r.code == 0, r
        assert (work / "held.kuv").read_bytes() == (work / "loop.kuv").read_bytes(), level
        (work / "held.kuv").unlink()
        (work / "loop.kuv").unlink()


@pytest.mark.parametrize("level,threads", [("-0", "1"), ("-6", "1"), ("-6", "2")])
@pytest.mark.parametrize("source", ["/proc/self/cmdline", "/proc/kallsyms"])
def test_a_file_longer_than_its_examined_size_is_stored_whole(kuv, work, source, level, threads):
    # Files of /proc say size 0 (so they are stored) and give more: read
    # whole into the buffer or by a worker (cmdline), or past that
    # (kallsyms), where what was read goes first and the rest is copied, and
    # the header is rewritten.
    if not os.access(source, os.R_OK):
        pytest.skip(f"{source} cannot be read here")
    r = kuv(level, "a", source, env={"KUV_THREADS": threads})
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        info = z.getinfo(source[1:])
        data = z.read(info)
        assert z.testzip() is None
    if source.endswith("cmdline"):
        assert data == b"\0".join(map(os.fsencode, [kuv.exe, level, "a", source, ""]))
    else:
        assert len(data) > 262144
        with open(source, "rb") as f:
            assert data == f.read()
    assert info.compress_type == zipfile.ZIP_STORED and info.file_size == len(data)
    # The local header holds the final CRC and sizes, not a descriptor's zeros.
    raw = (work / "a.kuv").read_bytes()
    fields = LOCAL.unpack_from(raw, info.header_offset)
    assert fields[2] & 8 == 0
    assert fields[6:9] == (info.CRC, len(data), len(data))
    assert r.stdout == f"  adding: {source[1:]} (stored 0%)\n"


def test_directories_and_recursion(kuv, work):
    (work / "d" / "e").mkdir(parents=True)
    (work / "d" / "e" / "deep.txt").write_bytes(b"deep\n" * 100)
    (work / "d" / "top.bin").write_bytes(random_data(3000))
    r = kuv("-r", "a", "d")
    assert r.code == 0, r
    with zipfile.ZipFile(work / "a.kuv") as z:
        d = z.getinfo("d/")
        assert (d.compress_type, d.compress_size, d.file_size) == (0, 0, 0)
        assert d.external_attr & 0x10
    check_with_peers(work / "a.kuv", {"d/": None, "d/e/": None,
                                      "d/e/deep.txt": b"deep\n" * 100,
                                      "d/top.bin": random_data(3000)})


def test_verbose_sizes(kuv, work):
    data = text_data(3000)
    (work / "t").write_bytes(data)
    r = kuv("-v", "a", "t")
    assert r.code == 0, r
    info = zipfile.ZipFile(work / "a.kuv").getinfo("t")
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == (f"  adding: t\t(in={len(data)}) (out={info.compress_size})"
                        + stats(info))
    assert lines[-1] == (f"total bytes={len(data)}, compressed={info.compress_size} -> "
                         f"{savings(len(data), info.compress_size)}% savings\n")
    assert "." in r.stderr, "a dot per window slide"


def test_large_file_slides_the_window(kuv, work):
    data = text_data(60000) + random_data(200000) + text_data(60000)
    (work / "big").write_bytes(data)
    r = kuv("a", "big")
    assert r.code == 0, r
    check_with_peers(work / "a.kuv", {"big": data})
