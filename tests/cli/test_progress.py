"""The status line of long runs, seen through a pseudo-terminal: shown on a
terminal once a run has lasted a second, erased at the end, never with -q,
and leaving the program's other output as it is."""
import os
import pty
import re
import select
import subprocess
import time
import zipfile

import pytest

from conftest import clean_env

# How long a test waits for a line that should come at all: a guard against
# a hang, not a measure of speed.
PATIENCE = 60


def read_until(fd, wanted, seen):
    """Reads the terminal into `seen` until `wanted` (a regex) shows in it."""
    deadline = time.monotonic() + PATIENCE
    while not re.search(wanted, seen):
        left = deadline - time.monotonic()
        assert left > 0, seen
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                seen.extend(os.read(fd, 4096))
            except OSError:
                break


def read_rest(fd, seen):
    while True:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            return
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return
        seen.extend(chunk)


def start_on_terminal(args, cwd, stdin=subprocess.DEVNULL):
    """The program with standard error on a pseudo-terminal and standard
    output on a pipe."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(a) for a in args], cwd=cwd, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=slave, env=clean_env())
    os.close(slave)
    return proc, master


DATA = bytes(range(251)) * (8 << 12)  # some 8 MB, more than a pipe holds


@pytest.fixture
def big_zip(work):
    with zipfile.ZipFile(work / "p.zip", "w") as z:
        z.writestr("big.bin", DATA)
    return work / "p.zip"


def test_vurt_shows_the_line_while_it_waits_and_erases_it(vurt_path, work, big_zip):
    """vurt -p blocked on a full pipe: after a second the line tells the
    bytes done of the total, the rate and the name; at the end it is erased,
    and the data are untouched."""
    proc, master = start_on_terminal([vurt_path, "-p", "p.zip"], work)
    seen = bytearray()
    try:
        read_until(master, rb"vurt: [0-9.]+ [KMG]?i?B of 7\.8 MiB \(\d+%\), [0-9.]+ [KMG]?i?B/s, "
                           rb"big\.bin", seen)
        out = proc.stdout.read()
        assert proc.wait() == 0
        read_rest(master, seen)
    finally:
        os.close(master)
    assert out == DATA
    # Erased: the last thing on the terminal is blanks between returns.
    assert re.search(rb"\r +\r$", bytes(seen)), seen
    assert b"\n" not in seen


@pytest.mark.parametrize("message", [b"vurt error: later.txt: bad CRC", b"vurt warning: none"])
def test_vurt_keeps_messages_whole_around_the_line(vurt_path, work, big_zip, message):
    """A message that comes while the line is shown (a damaged entry) or once
    it is done (a name that matched nothing) starts at the left on a line
    of its own, with nothing of the status line in it."""
    with zipfile.ZipFile(work / "p.zip", "a") as z:
        z.writestr("later.txt", b"x")
    data = bytearray((work / "p.zip").read_bytes())
    for signature, at in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        header = data.rfind(signature)
        data[header + at] ^= 0xFF  # later.txt's CRC, in both headers
    (work / "p.zip").write_bytes(bytes(data))
    proc, master = start_on_terminal([vurt_path, "-p", "p.zip", "*", "none"], work)
    seen = bytearray()
    try:
        read_until(master, rb"vurt: .*big\.bin", seen)
        proc.stdout.read()
        assert proc.wait() == 2
        read_rest(master, seen)
    finally:
        os.close(master)
    text = bytes(seen)
    assert message in text, text
    # Behind an erased line or the end of another message.
    before = text[:text.index(message)]
    assert re.search(rb"(\r +\r|\r\n)$", before), text
    # The last line drawn was erased.
    last_drawn = max(m.start() for m in re.finditer(rb"\rvurt: [0-9]", text))
    assert re.search(rb"\r +\r", text[last_drawn + 1:]), text


@pytest.mark.parametrize("quiet", ["-q", "-qq"])
def test_vurt_never_shows_the_line_when_quiet(vurt_path, work, big_zip, quiet):
    proc, master = start_on_terminal([vurt_path, quiet, "-p", "p.zip"], work)
    seen = bytearray()
    try:
        # Held for longer than the line waits before it shows.
        time.sleep(1.5)
        out = proc.stdout.read()
        assert proc.wait() == 0
        read_rest(master, seen)
    finally:
        os.close(master)
    assert out == DATA and bytes(seen) == b""


def test_kuv_shows_the_line_while_its_input_comes_and_erases_it(kuv_exe, work):
    """kuv storing standard input that comes slowly, its messages going to a
    file: the line shows on the terminal, is erased at the end, and the
    messages are those of a run without a terminal."""
    first, rest = b"a line of text\n" * 4000, b"more text\n" * 4000
    read, write = os.pipe()
    proc, master = start_on_terminal([kuv_exe, "t.kuv", "-"], work, stdin=read)
    os.close(read)
    seen = bytearray()
    try:
        os.write(write, first)
        read_until(master, rb"kuv: [0-9.]+ [KMG]?i?B, [0-9.]+ [KMG]?i?B/s, -", seen)
        os.write(write, rest)
        os.close(write)
        out = proc.stdout.read()
        assert proc.wait() == 0
        read_rest(master, seen)
    finally:
        os.close(master)
    assert re.search(rb"\r +\r$", bytes(seen)), seen
    with zipfile.ZipFile(work / "t.kuv") as z:
        assert z.read("-") == first + rest
    plain = subprocess.run([str(kuv_exe), "u.kuv", "-"], cwd=work, input=first + rest,
                           capture_output=True, env=clean_env())
    assert out == plain.stdout and plain.stderr == b""
