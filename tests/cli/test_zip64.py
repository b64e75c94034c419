"""Archives with Zip64 records written by another tool: read,
updated, deleted from and tested by the archiver, each result passing vurt,
Python's zipfile and 7-Zip; damaged Zip64 records refused with the reason."""
import io
import struct
import zipfile

import pytest

from conftest import Unseekable
from test_interop import check_readers, read_all

FILES = {
    "a.txt": b"alpha\n" * 300,
    "dir/b.bin": bytes(range(256)) * 40,
    "empty": b"",
    "c.txt": b"gamma gamma\n" * 50,
}


def python_zip64(path, files, method=zipfile.ZIP_DEFLATED, low_limits=False, stream=False):
    """An archive whose every entry has a Zip64 block in its local header.
    With `low_limits`, Python's own limits are lowered so that it also marks
    sizes and offsets in the central headers and writes a Zip64 end record
    and locator, as it does for archives past 4 GiB.  With `stream`, the
    entries are written to an unseekable sink: 24-byte data descriptors."""
    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    if low_limits:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 64, 2
    try:
        sink = Unseekable() if stream else path
        with zipfile.ZipFile(sink, "w", compression=method) as z:
            for name, data in files.items():
                with z.open(name, "w", force_zip64=True) as f:
                    f.write(data)
        if stream:
            path.write_bytes(bytes(sink.data))
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def zip64_end_record(data):
    """Offsets of the Zip64 end record and of its locator."""
    locator = data.rindex(b"PK\x06\x07")
    return struct.unpack_from("<Q", data, locator + 8)[0], locator


KINDS = [
    pytest.param(dict(), id="local-zip64"),
    pytest.param(dict(low_limits=True), id="zip64-end-record"),
    pytest.param(dict(stream=True), id="descriptors"),
    pytest.param(dict(low_limits=True, stream=True), id="end-record-and-descriptors"),
    pytest.param(dict(low_limits=True, method=zipfile.ZIP_STORED), id="stored"),
]


@pytest.mark.parametrize("kind", KINDS)
def test_foreign_zip64_updated(kuv, work, kind):
    archive = work / "z.zip"
    python_zip64(archive, FILES, **kind)
    if kind.get("low_limits"):
        zip64_end_record(archive.read_bytes())  # the fixture has the records
    files = dict(FILES)

    (work / "new.txt").write_bytes(b"added by the archiver\n" * 20)
    r = kuv("-T", "z.zip", "new.txt")
    assert r.code == 0, r
    assert r.stdout.splitlines()[-1] == "test of z.zip OK"
    files["new.txt"] = (work / "new.txt").read_bytes()
    check_readers(work, archive, files)

    r = kuv("-dT", "z.zip", "dir/b.bin")
    assert r.code == 0, r
    del files["dir/b.bin"]
    check_readers(work, archive, files)
    assert read_all(archive) == files

    # Replacing an entry in front of the others moves every one behind it.
    (work / "a.txt").write_bytes(b"replaced\n" * 3)
    r = kuv("-T", "z.zip", "a.txt")
    assert r.code == 0, r
    files["a.txt"] = b"replaced\n" * 3
    check_readers(work, archive, files)


def test_copied_entries_keep_their_zip64_blocks(kuv, work):
    """A copied entry keeps its local bytes; its central Zip64 block holds
    the offset where the entry now stands."""
    archive = work / "z.zip"
    python_zip64(archive, FILES, low_limits=True)
    before = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        old = {i.filename: i for i in z.infolist()}
    r = kuv("-d", "z.zip", "a.txt")
    assert r.code == 0, r
    after = archive.read_bytes()
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            o = old[info.filename]
            local_length = 30 + len(info.filename) + len(info.extra)
            span = local_length + o.compress_size
            assert after[info.header_offset:info.header_offset + span] == \
                before[o.header_offset:o.header_offset + span], info.filename
            assert info.header_offset != o.header_offset
            assert info.compress_size == o.compress_size
    # The moved offsets live in the central Zip64 blocks: markers in the
    # central header fields.
    central = after.index(b"PK\x01\x02")
    assert struct.unpack_from("<I", after, central + 42)[0] == 0xFFFFFFFF


def corrupt(data, how):
    data = bytearray(data)
    record, locator = zip64_end_record(bytes(data))
    if how == "locator-outside":
        struct.pack_into("<Q", data, locator + 8, len(data) + 1000)
    elif how == "locator-wrong":
        struct.pack_into("<Q", data, locator + 8, record - 7)
        data[locator - 56:locator - 52] = b"XXXX"  # no record right before either
    elif how == "counts-differ":
        struct.pack_into("<Q", data, record + 24, 1 << 40)
    elif how == "count-disagrees":
        struct.pack_into("<Q", data, record + 24, 3)
        struct.pack_into("<Q", data, record + 32, 3)
    elif how == "extra-too-short":
        # The first central header's Zip64 block claims fewer bytes than its
        # marked fields need; the bytes given up become an unknown block.
        central = data.index(b"PK\x01\x02")
        name_length, extra_length = struct.unpack_from("<HH", data, central + 28)
        extra = central + 46 + name_length
        assert struct.unpack_from("<H", data, extra)[0] == 1
        size = struct.unpack_from("<H", data, extra + 2)[0]
        struct.pack_into("<H", data, extra + 2, size - 12)
        struct.pack_into("<HH", data, extra + 4 + size - 12, 0xCAFE, 8)
    return bytes(data)


@pytest.mark.parametrize("how, reason", [
    ("locator-outside", "locator points outside the archive"),
    ("locator-wrong", "not where the locator says"),
    ("counts-differ", "two entry counts differ"),
    ("count-disagrees", "disagree with the end record"),
    ("extra-too-short", "Zip64 extra field too short"),
])
def test_damaged_zip64_records(kuv, work, how, reason):
    python_zip64(work / "z.zip", FILES, low_limits=True)
    good = (work / "z.zip").read_bytes()
    damaged = corrupt(good, how)
    (work / "z.zip").write_bytes(damaged)
    (work / "new.txt").write_bytes(b"x")
    r = kuv("z.zip", "new.txt")
    assert r.code == 3, r
    assert reason in r.stderr, r
    assert (work / "z.zip").read_bytes() == damaged
