"""Repairing and re-basing archives: -F and -FF on intact, cut and damaged
archives, -A and -J on archives behind a stub, a -d checked by other readers,
and failures that must leave the old archive exactly as it was."""
import io
import pathlib
import struct
import zipfile

import pytest

from conftest import Unseekable, other_readers_accept, run_prog


DATE = (2020, 1, 2, 3, 4, 6)
CONTENTS = {
    "one.txt": b"hello one\n",
    "two.txt": b"x" * 1000,
    "last.bin": bytes(range(256)) * 2,
}
READING = b"kuv: reading one.txt\nkuv: reading two.txt\nkuv: reading last.bin\n"


def zip_bytes(contents=CONTENTS, comment=b"", stream=False):
    """An archive made by Python's zipfile: stored, except two.txt deflated.
    With `stream` the writer cannot seek, so every entry has a descriptor."""
    target = Unseekable() if stream else io.BytesIO()
    with zipfile.ZipFile(target, "w") as z:
        for name, data in contents.items():
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED if name == "two.txt" else zipfile.ZIP_STORED
            info.comment = b"entry comment"
            z.writestr(info, data)
        z.comment = comment
    return bytes(target.data) if stream else target.getvalue()


def end_record(data):
    """(entries, central size, central offset, end offset) of an archive."""
    at = data.rfind(b"PK\x05\x06")
    assert at >= 0
    _, _, _, total, size, offset, _ = struct.unpack("<HHHHIIH", data[at + 4:at + 22])
    return total, size, offset, at


def central_headers(data):
    """(name, version made by, internal attributes, local header offset) of
    every central header, read straight from the bytes."""
    total, size, offset, end = end_record(data)
    assert offset == end - size, "the recorded directory offset must be its real place"
    out, pos = [], offset
    for _ in range(total):
        assert data[pos:pos + 4] == b"PK\x01\x02"
        (made_by, _, _, _, _, _, _, _, name_len, extra_len, comment_len, _, internal, _,
         local) = struct.unpack("<HHHHIIIIHHHHHII", data[pos + 4:pos + 46])
        name = data[pos + 46:pos + 46 + name_len]
        assert data[local:local + 4] == b"PK\x03\x04", "header offsets point at local headers"
        out.append((name.decode(), made_by, internal, local))
        pos += 46 + name_len + extra_len + comment_len
    return out


def entry_spans(data):
    """The bytes of every entry's local header and data, by name."""
    spans = {}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            at = info.header_offset
            name_len, extra_len = struct.unpack("<HH", data[at + 26:at + 30])
            spans[info.filename] = data[at:at + 30 + name_len + extra_len + info.compress_size]
    return spans


def check_contents(path, expected):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert {i.filename: z.read(i) for i in z.infolist()} == expected


def temp_files_left(work):
    return [p.name for p in work.iterdir() if p.name.startswith("ku") and p.name != "a.kuv"]


def assert_peers_accept(path, vurt=None):
    """Python's zipfile, 7-Zip, bsdtar and (when given) vurt all test the
    archive without a complaint."""
    other_readers_accept(path)
    if vurt:
        r = run_prog(vurt, ["-t", str(path)], pathlib.Path(path).parent)
        assert r.code == 0, r


@pytest.fixture
def intact(work):
    data = zip_bytes(comment=b"archive comment")
    (work / "a.kuv").write_bytes(data)
    return data


def central_knowledge(data):
    """What the central directory says of each entry beyond its data."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [(i.filename, i.create_system, i.create_version, i.internal_attr,
                 i.external_attr, i.comment, i.extra) for i in z.infolist()], z.comment


def test_fix_of_an_intact_archive_keeps_every_comment_and_attribute(kuv, work, intact):
    for option in ("-F", "-FF"):
        (work / "a.kuv").write_bytes(intact)
        r = kuv(option, "a.kuv")
        assert r.code == 0, r
        assert r.out == READING
        assert r.err == b""
        new = (work / "a.kuv").read_bytes()
        check_contents(work / "a.kuv", CONTENTS)
        assert [h[0] for h in central_headers(new)] == list(CONTENTS)
        assert central_knowledge(new) == central_knowledge(intact)
        assert all(c == b"entry comment" for *_, c, _ in central_knowledge(new)[0])
        assert temp_files_left(work) == []


def test_fix_of_entries_without_a_central_header_gives_them_the_archive_attributes(kuv, work,
                                                                                 intact):
    cut = intact[:intact.find(b"PK\x01\x02")]  # no directory, no end record
    (work / "a.kuv").write_bytes(cut)
    r = kuv("-FF", "a.kuv")
    assert r.code == 0, r  # every entry passed its check
    assert r.out == READING + b"kuv warning: a.kuv has been truncated.\n"
    check_contents(work / "a.kuv", CONTENTS)
    headers = central_headers((work / "a.kuv").read_bytes())
    # Rebuilt entries: made by version 2.3 on MS-DOS, binary, no comments.
    assert all(h[1] == 23 and h[2] == 0 for h in headers)
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert all(i.comment == b"" for i in z.infolist())
        assert z.comment == b""


def test_quiet_fix_of_an_intact_archive_says_nothing(kuv, work, intact):
    r = kuv("-qF", "a.kuv")
    assert (r.code, r.out, r.err) == (0, b"", b"")
    check_contents(work / "a.kuv", CONTENTS)


def test_fix_of_an_archive_cut_in_its_central_directory(kuv, work, intact):
    cut = intact[:intact.find(b"PK\x01\x02") + 60]
    for option in ("-F", "-FF"):
        (work / "a.kuv").write_bytes(cut)
        r = kuv(option, "a.kuv")
        assert r.code == 0, r
        assert r.out == READING
        check_contents(work / "a.kuv", CONTENTS)


@pytest.fixture
def cut_in_data(work, intact):
    """The archive cut 100 bytes into the data of its last entry."""
    last = intact.rfind(b"PK\x03\x04")
    data = intact[:last + 30 + len("last.bin") + 100]
    (work / "a.kuv").write_bytes(data)
    return data


def test_fix_of_an_archive_cut_in_its_data_stops(kuv, work, cut_in_data):
    r = kuv("-F", "a.kuv")
    assert r.code == 3, r
    assert r.out == READING + (b"kuv warning: a.kuv would be truncated.\n"
                               b"Retry with option -qF to truncate, with -FF to attempt full "
                               b"recovery\n")
    assert r.err == b""  # the run stops without an error line of its own
    assert (work / "a.kuv").read_bytes() == cut_in_data
    assert temp_files_left(work) == []


def test_quiet_fix_keeps_the_cut_entry_and_copying_it_fails(kuv, work, cut_in_data):
    r = kuv("-qF", "a.kuv")
    assert r.code == 2, r
    assert r.out == b""
    assert r.stderr.splitlines()[-1] == "kuv error: Unexpected end of kuv file (was copying last.bin)"
    assert (work / "a.kuv").read_bytes() == cut_in_data
    assert temp_files_left(work) == []


def test_full_fix_keeps_what_survives_of_the_cut_entry(kuv, work, cut_in_data):
    r = kuv("-FF", "a.kuv")
    assert r.code == 3, r
    assert r.out == READING + (b" compressed size 512, actual size 100 for last.bin\n"
                               b"kuv warning: a.kuv has been truncated.\n")
    assert "\tkuv warning: entry cut short, kept its first 100 bytes: last.bin\n" in r.stderr
    data = (work / "a.kuv").read_bytes()
    headers = central_headers(data)
    assert [h[0] for h in headers] == list(CONTENTS)
    check_contents(work / "a.kuv", dict(CONTENTS, **{"last.bin": CONTENTS["last.bin"][:100]}))
    assert_peers_accept(work / "a.kuv")


def test_full_fix_corrects_a_wrong_size_even_when_quiet(kuv, work, intact):
    data = bytearray(intact)
    struct.pack_into("<I", data, 18, 7777)  # compressed size of one.txt's local header
    (work / "a.kuv").write_bytes(bytes(data))
    r = kuv("-qFF", "a.kuv")
    assert r.code == 0, r
    assert r.out == b" compressed size 7777, actual size 10 for one.txt\n"
    check_contents(work / "a.kuv", CONTENTS)


def test_fix_of_streamed_entries(kuv, work):
    data = zip_bytes(stream=True)
    assert data[6] & 8, "the fixture has data descriptors"
    for option in ("-F", "-FF"):
        (work / "a.kuv").write_bytes(data)
        r = kuv(option, "a.kuv")
        assert r.code == 0, r
        assert r.out == READING
        check_contents(work / "a.kuv", CONTENTS)


def test_triple_fix_cuts_names_at_a_nul(kuv, work):
    data = bytearray(zip_bytes({"abcXdef": b"payload"}))
    data[:] = data.replace(b"abcXdef", b"abc\0def")
    (work / "a.kuv").write_bytes(bytes(data))
    r = kuv("-FFF", "a.kuv")
    assert r.code == 0, r
    # Read under its whole name (the NUL shown escaped), written cut.
    assert r.out == b"kuv: reading abc?def\n"
    new = (work / "a.kuv").read_bytes()
    assert [h[0] for h in central_headers(new)] == ["abc"]
    assert struct.unpack("<H", new[26:28])[0] == 3
    check_contents(work / "a.kuv", {"abc": b"payload"})


def test_fix_of_a_file_without_entries(kuv, work):
    (work / "a.kuv").write_bytes(zip_bytes({}))
    r = kuv("-F", "a.kuv")
    assert r.code == 3, r
    assert r.out.endswith(b"kuv warning: a.kuv would be truncated.\n"
                          b"Retry with option -qF to truncate, with -FF to attempt full recovery\n")


def words(count, seed):
    """Deflatable text that does not repeat: random words."""
    import random
    rng = random.Random(seed)
    vocabulary = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 9)))
                  for _ in range(500)]
    return b" ".join(rng.choice(vocabulary) for _ in range(count))


DEFLATED = {"small.txt": b"small\n", "big.txt": words(40000, 1), "tail.txt": b"tail " * 50}


def deflated_zip(stream):
    target = Unseekable() if stream else io.BytesIO()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in DEFLATED.items():
            z.writestr(zipfile.ZipInfo(name, DATE), data, zipfile.ZIP_DEFLATED)
    return bytes(target.data) if stream else target.getvalue()


@pytest.mark.parametrize("stream", [False, True], ids=["seekable", "streamed"])
def test_full_fix_of_a_cut_deflated_entry_keeps_what_inflates(kuv, work, vurt_path, stream):
    data = deflated_zip(stream)
    big = data.find(b"big.txt") - 30
    cut = data[:big + 30 + 7 + 20000]  # well into big.txt's deflated data
    (work / "a.kuv").write_bytes(cut)
    r = kuv("-FF", "a.kuv")
    assert r.code == 3, r
    warning = [line for line in r.stderr.splitlines() if "cut short" in line]
    assert len(warning) == 1 and warning[0].endswith(": big.txt"), r
    kept = int(warning[0].split("kept its first ")[1].split()[0])
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.testzip() is None
        assert z.namelist() == ["small.txt", "big.txt"]
        assert z.read("small.txt") == DEFLATED["small.txt"]
        survived = z.read("big.txt")
        assert z.getinfo("big.txt").compress_type == zipfile.ZIP_STORED
    assert len(survived) == kept and 20000 < kept < len(DEFLATED["big.txt"])
    assert DEFLATED["big.txt"].startswith(survived)
    assert_peers_accept(work / "a.kuv", vurt_path)


@pytest.mark.parametrize("stream", [False, True], ids=["seekable", "streamed"])
def test_full_fix_leaves_out_an_entry_whose_data_fail_their_check(kuv, work, vurt_path, stream):
    data = bytearray(deflated_zip(stream))
    middle = data.find(b"big.txt") + 7 + 10000
    data[middle:middle + 4] = bytes(b ^ 0x55 for b in data[middle:middle + 4])
    (work / "a.kuv").write_bytes(bytes(data))
    for option in ("-F", "-FF") if not stream else ("-FF",):
        (work / "a.kuv").write_bytes(bytes(data))
        r = kuv(option, "a.kuv")
        assert r.code == 3, r
        left_out = [line for line in r.stderr.splitlines() if "left out" in line]
        assert len(left_out) == 1 and left_out[0].endswith(": big.txt"), r
        check_contents(work / "a.kuv", {k: v for k, v in DEFLATED.items() if k != "big.txt"})
        assert_peers_accept(work / "a.kuv", vurt_path)


def test_full_fix_takes_the_central_header_over_a_damaged_descriptor(kuv, work):
    data = bytearray(deflated_zip(stream=True))
    descriptor = data.find(b"PK\x07\x08", data.find(b"big.txt"))
    data[descriptor + 4] ^= 0xFF  # its CRC
    (work / "a.kuv").write_bytes(bytes(data))
    r = kuv("-FF", "a.kuv")
    assert (r.code, r.err) == (0, b""), r
    check_contents(work / "a.kuv", DEFLATED)

    # Without the central directory nothing vouches for the data.
    (work / "a.kuv").write_bytes(bytes(data[:data.find(b"PK\x01\x02")]))
    r = kuv("-FF", "a.kuv")
    assert r.code == 3, r
    assert ("\tkuv warning: entry left out, its data descriptor is missing or disagrees: big.txt\n"
            in r.stderr), r
    check_contents(work / "a.kuv", {k: v for k, v in DEFLATED.items() if k != "big.txt"})


def test_full_fix_leaves_out_stored_data_with_a_flipped_byte_at_the_end_of_a_cut_file(kuv,
                                                                                      work):
    """The file ends right after the data of its last entry, one of whose
    bytes is flipped: nothing was cut, so the entry fails its check and is
    left out, never kept whole as "cut short" under a fresh CRC."""
    data = bytearray(zip_bytes())
    header = data.rfind(b"PK\x03\x04")
    start = header + 30 + len("last.bin")
    data[start + 300] ^= 0x20
    (work / "a.kuv").write_bytes(bytes(data[:start + len(CONTENTS["last.bin"])]))
    r = kuv("-FF", "a.kuv")
    assert r.code == 3, r
    assert "cut short" not in r.stderr, r
    assert "\tkuv warning: entry left out, CRC does not match: last.bin\n" in r.stderr, r
    check_contents(work / "a.kuv", {k: v for k, v in CONTENTS.items() if k != "last.bin"})


@pytest.mark.parametrize("kept", [4, 6, 12, 15])
def test_full_fix_of_stored_data_cut_in_its_descriptor_keeps_only_the_data(kuv, work, kept):
    """A streamed stored entry whose descriptor the cut shortened to `kept`
    of its 16 bytes: what is kept is the data, without the descriptor's
    first bytes."""
    data = zip_bytes(stream=True)
    header = data.rfind(b"PK\x03\x04")
    descriptor = data.find(b"PK\x07\x08", header)
    assert descriptor == header + 30 + len("last.bin") + len(CONTENTS["last.bin"])
    (work / "a.kuv").write_bytes(data[:descriptor + kept])
    r = kuv("-FF", "a.kuv")
    assert r.code == 3, r
    assert "\tkuv warning: entry cut short, kept its first 512 bytes: last.bin\n" in r.stderr, r
    check_contents(work / "a.kuv", CONTENTS)


@pytest.mark.parametrize("option", ["-FF", "-qFF"])
def test_full_fix_that_passed_over_damaged_bytes_ends_with_3(kuv, work, option):
    """Junk between two entries (with false starts of a signature): every
    entry is kept, the junk is said (unless quiet) and dropped, and the run
    ends with 3, as damage was found."""
    data = zip_bytes()
    second = data.index(b"PK\x03\x04", 4)
    junk = b"PxPKPK\x01\x09P"
    (work / "a.kuv").write_bytes(data[:second] + junk + data[second:])
    r = kuv(option, "a.kuv")
    assert r.code == 3, r
    said = f"\tkuv warning: passed over {len(junk)} damaged bytes at offset {second} in a.kuv\n"
    assert (said in r.stderr) == (option == "-FF"), r
    check_contents(work / "a.kuv", CONTENTS)
    assert_peers_accept(work / "a.kuv")
    assert junk not in (work / "a.kuv").read_bytes()


STUB = b"MZ" + b"\x90" * 98


def test_adjust_moves_offsets_past_a_stub(kuv, work):
    plain = zip_bytes()
    (work / "sfx.exe").write_bytes(STUB + plain)  # offsets do not count the stub

    r = kuv("-A", "sfx.exe")
    assert r.code == 0, r
    assert r.out == b"sfx.exe: adjusting offsets for a preamble of 100 bytes\n"
    data = (work / "sfx.exe").read_bytes()
    assert data[:100] == STUB
    old = {h[0]: h[3] for h in central_headers(plain)}
    assert {h[0]: h[3] for h in central_headers(data)} == {n: o + 100 for n, o in old.items()}
    check_contents(work / "sfx.exe", CONTENTS)

    # Adjusted once, the archive reads without -A and its stub is found.
    r = kuv("-F", "sfx.exe")
    assert r.code == 0, r
    assert r.out == READING + b"sfx.exe: adjusting offsets for a preamble of 100 bytes\n"


def test_offsets_that_do_not_count_a_stub_are_read_shifted(kuv, work, vurt_path):
    plain = zip_bytes(comment=b"archive comment")
    (work / "sfx.exe").write_bytes(STUB + plain)  # offsets do not count the stub
    shifted = b"\tkuv warning: offsets do not count a preamble of 100 bytes, read shifted: sfx.exe\n"

    # -T alone tests the archive as it is; nothing is rewritten.
    r = kuv("-T", "sfx.exe", env={"PATH": f"{vurt_path.parent}:/usr/bin:/bin"})
    assert r.code == 0, r
    assert r.err == shifted
    assert (work / "sfx.exe").read_bytes() == STUB + plain

    # An update rewrites it with offsets that count the stub.
    (work / "new.txt").write_bytes(b"new\n")
    r = kuv("-T", "sfx.exe", "new.txt", env={"PATH": f"{vurt_path.parent}:/usr/bin:/bin"})
    assert r.code == 0, r
    assert r.err == shifted
    assert r.out.startswith(b"sfx.exe: found a preamble of 100 bytes\n"), r
    data = (work / "sfx.exe").read_bytes()
    assert data[:100] == STUB
    old = {h[0]: h[3] for h in central_headers(plain)}
    assert {h[0]: h[3] for h in central_headers(data) if h[0] in old} == {
        n: o + 100 for n, o in old.items()}
    check_contents(work / "sfx.exe", dict(CONTENTS, **{"new.txt": b"new\n"}))
    with zipfile.ZipFile(work / "sfx.exe") as z:
        assert z.comment == b"archive comment"
    assert_peers_accept(work / "sfx.exe", vurt_path)

    # Offsets that point at no local header even when shifted still fail.
    broken = bytearray(STUB + plain)
    first = broken.find(b"one.txt")
    broken[first] = ord("X")
    (work / "sfx.exe").write_bytes(bytes(broken))
    r = kuv("sfx.exe", "new.txt")
    assert r.code == 3, r
    assert "\tkuv warning: local header not found for one.txt\n" in r.stderr


def test_adjust_and_junk_drop_the_stub(kuv, work):
    (work / "sfx.exe").write_bytes(STUB + zip_bytes())
    r = kuv("-A", "-J", "sfx.exe")
    assert r.code == 0, r
    assert r.out == b"sfx.exe: adjusting offsets for a preamble of 100 bytes\n"
    data = (work / "sfx.exe").read_bytes()
    assert data.startswith(b"PK\x03\x04")
    assert [h[3] for h in central_headers(data)][0] == 0
    check_contents(work / "sfx.exe", CONTENTS)


def test_junk_drops_a_stub_whose_offsets_count_it(kuv, work):
    path = work / "a.kuv"
    path.write_bytes(STUB)
    with zipfile.ZipFile(path, "a") as z:  # appends an archive behind the stub
        for name, data in CONTENTS.items():
            z.writestr(zipfile.ZipInfo(name, DATE), data)
    r = kuv("-J", "a.kuv")
    assert r.code == 0, r
    assert r.out == b"a.kuv: found a preamble of 100 bytes\n"
    data = path.read_bytes()
    assert data.startswith(b"PK\x03\x04")
    assert central_headers(data)[0][3] == 0
    check_contents(path, CONTENTS)


def test_deleting_an_entry_of_a_foreign_archive(kuv, work, intact):
    r = kuv("-d", "a.kuv", "two.txt")
    assert r.code == 0, r
    assert r.out == b"deleting: two.txt\n"
    expected = {k: v for k, v in CONTENTS.items() if k != "two.txt"}
    check_contents(work / "a.kuv", expected)
    data = (work / "a.kuv").read_bytes()
    # Kept entries are copied byte for byte: local header and data.
    assert entry_spans(data) == {k: v for k, v in entry_spans(intact).items() if k != "two.txt"}
    assert [h[0] for h in central_headers(data)] == list(expected)
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.comment == b"archive comment"
    other_readers_accept(work / "a.kuv", expected)


@pytest.mark.parametrize("damage", ["zip64", "missing entries", "shared offset",
                                    "directory into end record"])
def test_untrusted_structures_leave_the_archive_alone(kuv, work, intact, damage):
    data = bytearray(intact)
    total, size, offset, end = end_record(intact)
    if damage == "zip64":
        locator = b"PK\x06\x07" + struct.pack("<IQI", 0, 0, 1)
        data[end:end] = locator
        warning = ("\tkuv warning: damaged Zip64 end record (not where the locator says):"
                   " a.kuv\n")
    elif damage == "missing entries":
        struct.pack_into("<HH", data, end + 8, total + 1, total + 1)
        warning = "\tkuv warning: central directory has fewer entries than the end record: a.kuv\n"
    elif damage == "shared offset":
        second = intact.find(b"PK\x01\x02", offset + 4)
        struct.pack_into("<I", data, second + 42, 0)
        warning = "\tkuv warning: local header used by more than one entry: two.txt\n"
    else:
        # The last header's comment would take in the end record.
        last = intact.rfind(b"PK\x01\x02")
        (comment_length,) = struct.unpack("<H", data[last + 32:last + 34])
        struct.pack_into("<H", data, last + 32, comment_length + 16)
        warning = "\tkuv warning: central directory runs into the end record: a.kuv\n"
    (work / "a.kuv").write_bytes(bytes(data))
    r = kuv("-d", "a.kuv", "one.txt")
    assert r.code == 3, r
    assert warning in r.stderr
    assert r.stderr.splitlines()[-1] == "kuv error: Kuv file structure invalid (a.kuv)"
    assert (work / "a.kuv").read_bytes() == bytes(data)
    assert temp_files_left(work) == []


def test_an_archive_that_cannot_be_read_is_not_taken_for_a_new_one(kuv, work):
    (work / "a.kuv").mkdir()
    (work / "f.txt").write_bytes(b"data")
    r = kuv("a.kuv", "f.txt")
    assert r.code == 11, r
    assert "kuv I/O error: " in r.stderr
    assert r.stderr.splitlines()[-1] == "kuv error: Input file read failure (a.kuv)"
    assert (work / "a.kuv").is_dir()


def stored_inner_archive():
    """An archive of two stored members, with signatures of every kind in
    its data: its bytes, stored again inside another archive, look like
    entries and a central directory of their own."""
    target = io.BytesIO()
    with zipfile.ZipFile(target, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo("inner/a.txt", DATE), b"inner a\n" * 50)
        z.writestr(zipfile.ZipInfo("inner/b.bin", DATE), bytes(range(256)) * 8)
    return target.getvalue()


@pytest.mark.parametrize("maker", ["kuv", "zipfile"])
@pytest.mark.parametrize("place", ["last", "first"])
def test_full_repair_keeps_a_stored_archive_at_either_end(kuv, work, maker, place):
    """-FF on an intact archive holding an archive stored as it is.  Its
    recorded size ends right at the next local header (first) or at the first
    central header (last), and is trusted: a search from the start of its
    data would cut it at the inner archive's own signatures and hoist the
    inner members into the outer archive.  The names are given in an explicit
    order, so the place of the stored archive does not depend on the order
    of a directory listing."""
    inner = stored_inner_archive()
    files = {"inner.zip": inner, "plain.txt": b"plain text\n" * 20}
    for name, data in files.items():
        (work / name).write_bytes(data)
    order = ["plain.txt", "inner.zip"] if place == "last" else ["inner.zip", "plain.txt"]
    if maker == "kuv":
        r = kuv("-q0", "o", *order)
        assert r.code == 0, r
    else:
        with zipfile.ZipFile(work / "o.kuv", "w", zipfile.ZIP_STORED) as z:
            for name in order:
                z.writestr(zipfile.ZipInfo(name, DATE), files[name])
    with zipfile.ZipFile(work / "o.kuv") as z:
        assert z.namelist() == order
        assert z.getinfo("inner.zip").compress_type == zipfile.ZIP_STORED
    r = kuv("-FF", "o")
    assert r.code == 0, r
    assert r.stdout == "".join(f"kuv: reading {name}\n" for name in order), r
    assert r.stderr == ""
    check_contents(work / "o.kuv", {name: files[name] for name in order})
    with zipfile.ZipFile(work / "o.kuv") as z:
        assert z.namelist() == order
    r = kuv("-T", "o")
    assert r.code == 0, r
