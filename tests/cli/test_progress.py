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


def start_on_terminal(args, cwd, stdin=subprocess.DEVNULL, output_too=False):
    """The program with standard error on a pseudo-terminal and standard
    output on a pipe (or on the same terminal)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(a) for a in args], cwd=cwd, stdin=stdin,
                            stdout=slave if output_too else subprocess.PIPE, stderr=slave,
                            env=clean_env())
    os.close(slave)
    return proc, master


def screen(data):
    """The rows a terminal shows after `data`, with the moves the status line
    makes: carriage return, line feed, tab, save and restore of the cursor,
    up, down and clear to the end of the row.  Rows are unbounded below."""
    rows = [bytearray()]
    row = col = 0
    saved = (0, 0)
    i = 0
    while i < len(data):
        escape = re.match(rb"\x1b(7|8|\[([0-9]*)([ABK]))", data[i:])
        if escape:
            i += escape.end()
            if escape.group(1) == b"7":
                saved = (row, col)
            elif escape.group(1) == b"8":
                row, col = saved
            elif escape.group(3) == b"A":
                row = max(0, row - int(escape.group(2) or 1))
            elif escape.group(3) == b"B":
                row += int(escape.group(2) or 1)
            else:
                del rows[row][col:]
            while len(rows) <= row:
                rows.append(bytearray())
            continue
        byte = data[i]
        i += 1
        assert byte == 9 or byte >= 32 or byte in b"\r\n", data
        if byte == 13:
            col = 0
        elif byte == 10:
            row += 1
            while len(rows) <= row:
                rows.append(bytearray())
        elif byte == 9:
            col = (col // 8 + 1) * 8
        else:
            line = rows[row]
            line.extend(b" " * (col + 1 - len(line)))
            line[col] = byte
            col += 1
    shown = [bytes(r).rstrip(b" ") for r in rows]
    while shown and not shown[-1]:
        shown.pop()
    return shown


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


@pytest.mark.parametrize("quiet", ["-q", "-qq"])
def test_kuv_never_shows_the_line_when_quiet(kuv_exe, work, quiet):
    """Held on a full pipe past the second after which the line would show."""
    (work / "big.bin").write_bytes(os.urandom(8 << 20))
    proc, master = start_on_terminal([kuv_exe, quiet, "-", "big.bin"], work)
    seen = bytearray()
    try:
        time.sleep(1.5)
        out = proc.stdout.read()
        assert proc.wait() == 0
        read_rest(master, seen)
    finally:
        os.close(master)
    assert len(out) > 8 << 20 and bytes(seen) == b""


def test_kuv_shows_the_line_while_its_input_comes_and_erases_it(kuv_exe, work):
    """kuv storing standard input that comes slowly, its messages going to a
    file: the line shows on the terminal with the bytes read so far (60,000,
    while the entry is still open), is erased at the end, and the messages
    are those of a run without a terminal."""
    first, rest = b"a line of text\n" * 4000, b"more text\n" * 4000
    read, write = os.pipe()
    proc, master = start_on_terminal([kuv_exe, "t.kuv", "-"], work, stdin=read)
    os.close(read)
    seen = bytearray()
    try:
        os.write(write, first)
        read_until(master, rb"kuv: 58\.6 KiB, [0-9.]+ [KMG]?i?B/s, -", seen)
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


@pytest.mark.parametrize("verbose", [[], ["-v"]], ids=["plain", "verbose"])
def test_kuv_draws_below_its_open_entry_line_and_leaves_the_lines_whole(kuv_exe, work, verbose):
    """The archive on a pipe that is not read, the entries' lines on the
    terminal with the status line: the line, with the bytes of the files to
    add as its total, goes on the row below the entry being added, and once
    the run is done the terminal shows exactly the lines of a run without
    one (with -v, its statistics too)."""
    (work / "small.bin").write_bytes(os.urandom(20 << 10))
    (work / "big.bin").write_bytes(os.urandom(16 << 20))
    args = [kuv_exe] + verbose + ["-", "small.bin", "big.bin"]
    proc, master = start_on_terminal(args, work)
    seen = bytearray()
    try:
        read_until(master, rb"\x1b7\x1b\[B\rkuv: [0-9.]+ [KM]i?B of 16\.0 MiB \(\d+%\), "
                           rb"[0-9.]+ [KMG]?i?B/s, big\.bin\x1b\[K\x1b8", seen)
        out = proc.stdout.read()
        assert proc.wait() == 0
        read_rest(master, seen)
    finally:
        os.close(master)
    (work / "t.zip").write_bytes(out)
    with zipfile.ZipFile(work / "t.zip") as z:
        assert z.read("big.bin") == (work / "big.bin").read_bytes()
    plain = subprocess.run([str(a) for a in args], cwd=work, capture_output=True,
                           env=clean_env())
    assert plain.returncode == 0
    assert screen(bytes(seen)) == plain.stderr.expandtabs().rstrip(b"\n").split(b"\n"), \
        bytes(seen)


def test_kuv_shares_the_terminal_with_its_output_and_a_warning(kuv_exe, work):
    """Standard output and error on one terminal, input coming slowly, a
    name that matches nothing: the line shows below "  adding: -" without a
    total (standard input has no size), and the screen at the end holds the
    lines of a run without a terminal, the warning whole."""
    first, rest = b"a line of text\n" * 4000, b"more text\n" * 4000
    read, write = os.pipe()
    args = [kuv_exe, "t.kuv", "-", "missing.txt"]
    proc, master = start_on_terminal(args, work, stdin=read, output_too=True)
    os.close(read)
    seen = bytearray()
    try:
        os.write(write, first)
        read_until(master,
                   rb"\x1b7\x1b\[B\rkuv: 58\.6 KiB, [0-9.]+ [KMG]?i?B/s, -\x1b\[K\x1b8", seen)
        os.write(write, rest)
        os.close(write)
        code = proc.wait()
        read_rest(master, seen)
    finally:
        os.close(master)
    with zipfile.ZipFile(work / "t.kuv") as z:
        assert z.read("-") == first + rest
    plain = subprocess.run([str(kuv_exe), "u.kuv", "-", "missing.txt"], cwd=work,
                           input=first + rest, capture_output=True, env=clean_env())
    assert code == plain.returncode
    assert b"missing.txt" in plain.stderr
    # Two streams met on one terminal: their lines, in any order, tabs
    # shown as the terminal shows them.
    lines = (plain.stdout + plain.stderr).expandtabs().strip(b"\n").split(b"\n")
    wanted = sorted(line for line in lines if line)
    assert sorted(screen(bytes(seen))) == wanted, bytes(seen)
