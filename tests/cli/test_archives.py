"""Archive structure end to end: archives of other writers read, rewritten
and repaired, with the kept bytes checked where they must not change, and
damaged or unsupported archives that must be refused and left alone."""
import io
import zipfile

import pytest


class Unseekable(io.RawIOBase):
    """A sink that cannot seek: zipfile then streams every entry."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def temp_files_left(work, keep):
    return sorted(p.name for p in work.iterdir() if p.name.startswith("ku") and p.name != keep)


def zip64_streamed():
    """The first entry streamed the Zip64 way (a Zip64 block in its local
    header, a descriptor with 8-byte sizes), the second one plain."""
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("one.txt", "w", force_zip64=True) as f:
            f.write(b"one\n" * 100)
        with z.open("two.txt", "w") as f:
            f.write(b"two\n" * 100)
    return bytes(sink.data)


@pytest.mark.parametrize("options", [[], ["-A"], ["-F"], ["-FF"], ["-qFF"]],
                         ids=["plain", "-A", "-F", "-FF", "-qFF"])
def test_entries_with_zip64_sizes_are_refused(kuv, work, options):
    data = zip64_streamed()
    assert data[6] & 8 and b"\x01\x00\x10\x00" in data[:60], "the fixture streams a Zip64 entry"
    (work / "a.zip").write_bytes(data)
    (work / "new.txt").write_bytes(b"new\n")
    r = kuv(*options, "a.zip", "new.txt")
    assert r.code == 3, r
    if "-qFF" not in options:
        assert "\tkuv warning: Zip64 archives are not supported: a.zip\n" in r.stderr
    assert r.stderr.splitlines()[-1] == "kuv error: Kuv file structure invalid (a.zip)"
    assert (work / "a.zip").read_bytes() == data
    assert temp_files_left(work, "a.zip") == []
