"""The compressed data itself, byte for byte, through the whole program: the
standard build writes the very deflate stream that gzip writes at each level
(the same classic design: hash chains, lazy matching, the same level table
and block rules), and the small build, which differs only in its table and
buffer sizes, writes the streams recorded in fixtures/kuvsmall_streams.txt.
That file was made once from the small build of a tree whose standard build
matched gzip on these inputs (run this file as a program to print it again:
python3 test_compression.py BIN_DIR); a change in matching (far 3-byte
matches, the lazy-match limits) changes the streams of both builds."""
import hashlib
import pathlib
import struct
import subprocess
import sys
import zipfile
import zlib

import pytest

from conftest import BIN_DIR, clean_env, required_tool, run_prog

FIXTURE = pathlib.Path(__file__).resolve().parent / "fixtures" / "kuvsmall_streams.txt"
LEVELS = range(1, 10)


def lcg_bytes(n, seed, alphabet=None):
    """n pseudo-random bytes that do not depend on any library's generator."""
    x, out = seed, bytearray()
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        b = x >> 56
        out.append(alphabet[b % len(alphabet)] if alphabet else b)
    return bytes(out)


def words_text(n, seed):
    """Text of 400 short words: many matches of every length, so the lazy
    evaluation and its limits decide the stream."""
    words = [lcg_bytes(1 + i % 7, seed + i, b"etaoinshrdlu") for i in range(400)]
    x, out = seed, bytearray()
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        out += words[(x >> 40) % 400] + (b"\n" if (x >> 20) % 11 == 0 else b" ")
    return bytes(out[:n])


# Hex digits at random: nearly every match is 3 bytes long and many of them
# lie more than 4096 bytes back, where a 3-byte match is not worth taking.
INPUTS = {
    "text": words_text(100_000, 1),
    "far": lcg_bytes(60_000, 7, b"0123456789abcdef"),
}


def raw_streams(exe, work, level):
    """{input name: raw deflate stream} of one run of `exe` at `level`."""
    for name, data in INPUTS.items():
        (work / name).write_bytes(data)
    archive = work / f"l{level}.kuv"
    r = run_prog(exe, [f"-q{level}", archive.name] + list(INPUTS), work)
    assert r.code == 0, r
    whole = archive.read_bytes()
    streams = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            assert info.compress_type == zipfile.ZIP_DEFLATED, info
            at = info.header_offset
            name_len, extra_len = struct.unpack("<HH", whole[at + 26:at + 30])
            start = at + 30 + name_len + extra_len
            streams[info.filename] = whole[start:start + info.compress_size]
    for name, stream in streams.items():
        assert zlib.decompress(stream, -15) == INPUTS[name], name
    return streams


def fixture_line(name, level, stream):
    return f"{name} {level} {len(stream)} {hashlib.sha256(stream).hexdigest()}"


@pytest.mark.parametrize("level", LEVELS)
def test_standard_build_writes_what_gzip_writes(work, level):
    gzip = required_tool("gzip")
    for name, stream in raw_streams(BIN_DIR / "kuv", work, level).items():
        g = subprocess.run([gzip, "-c", "-n", f"-{level}"], input=INPUTS[name],
                           capture_output=True, env=clean_env())
        assert g.returncode == 0, g
        # 10 bytes of header (no name with -n), 8 bytes of trailer.
        assert stream == g.stdout[10:-8], name


@pytest.mark.parametrize("level", LEVELS)
def test_small_build_writes_its_recorded_streams(work, level):
    recorded = {tuple(line.split()[:2]): line
                for line in FIXTURE.read_text().splitlines() if line and line[0] != "#"}
    streams = raw_streams(BIN_DIR / "kuvsmall", work, level)
    assert sorted(streams) == sorted(INPUTS)
    for name, stream in streams.items():
        assert fixture_line(name, level, stream) == recorded[(name, str(level))]


if __name__ == "__main__":
    import tempfile
    bin_dir = pathlib.Path(sys.argv[1]).resolve()
    print("# input level length sha256 of the raw deflate stream of kuvsmall")
    with tempfile.TemporaryDirectory() as d:
        for level in LEVELS:
            for name, stream in raw_streams(bin_dir / "kuvsmall", pathlib.Path(d), level).items():
                print(fixture_line(name, level, stream))
