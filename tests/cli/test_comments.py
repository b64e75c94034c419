"""Entry comments (-c) and the archive comment (-z), from standard input or
from the console when standard input carries data."""
import os
import pty
import select
import signal
import subprocess
import zipfile

import pytest

from conftest import clean_env
from process_wait import wait_until_reading_stdin

ZPROMPT = "enter new kuv file comment (end with .):"


def archive_comment(path):
    with zipfile.ZipFile(path) as z:
        return z.comment


def entry_comments(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: i.comment for i in z.infolist()}


@pytest.mark.parametrize("typed,comment", [
    (b"a\n\nb\n.\n", b"a\r\n\r\nb"),
    (b"\nb\n.\n", b"\r\n\r\nb"),
    (b"a\n.", b"a\r\n."),            # a dot without a line end is a line
    (b"", b""),
    (b".\n", b""),
    (b"one\n.\nnot read\n", b"one"),
    (b"x" * 300 + b"\n.\n", b"x" * 256 + b"\r\n" + b"x" * 44),
    (b"tail without end", b"tail without end"),
])
def test_archive_comment_lines(kuv, work, typed, comment):
    (work / "f").write_bytes(b"data\n")
    r = kuv("-z", "a", "f", input=typed)
    assert r.code == 0, r
    assert r.stdout.split("\n")[1:] == [ZPROMPT, ""]
    assert archive_comment(work / "a.kuv") == comment


def test_archive_comment_shows_and_replaces_the_old_one(kuv, work):
    (work / "f").write_bytes(b"data\n")
    assert kuv("-q", "-z", "a", "f", input=b"old\nsecond\n.\n").code == 0
    r = kuv("-z", "a", input=b"new\n.\n")
    assert r.code == 0, r
    assert r.stdout == "current kuv file comment is:\nold\r\nsecond\n" + ZPROMPT + "\n"
    assert archive_comment(work / "a.kuv") == b"new"
    # No input at all: the old comment is shown and then gone.
    r = kuv("-z", "a", input=b"")
    assert r.code == 0, r
    assert r.stdout == "current kuv file comment is:\nnew\n" + ZPROMPT + "\n"
    assert archive_comment(work / "a.kuv") == b""


def test_quiet_reads_without_prompts(kuv, work):
    (work / "f").write_bytes(b"data\n")
    assert kuv("-q", "-z", "a", "f", input=b"first\n.\n").code == 0
    r = kuv("-qzc", "a", "f", input=b"entry\nsecond\n.\n")
    assert r.code == 0, r
    assert r.out == b""
    assert r.err == b""
    assert archive_comment(work / "a.kuv") == b"second"
    assert entry_comments(work / "a.kuv") == {"f": b"entry"}


def test_overlong_archive_comment_is_cut(kuv, work):
    (work / "f").write_bytes(b"data\n")
    line = b"y" * 255 + b"\n"
    r = kuv("-q", "-z", "a", "f", input=line * 300 + b".\n")
    assert r.code == 0, r
    comment = archive_comment(work / "a.kuv")
    assert len(comment) == 65535
    assert comment == (b"y" * 255 + b"\r\n") * 255
    r = kuv("-z", "a", input=line * 300 + b".\n")
    assert r.code == 0, r
    assert r.stderr == ("\tkuv warning: comment too long, truncated to 65535 bytes: "
                        "kuv file comment\n")
    assert len(archive_comment(work / "a.kuv")) == 65535


def test_entry_comments(kuv, work):
    for name in ("f1", "f2"):
        (work / name).write_bytes(name.encode())
    r = kuv("-c", "a", "f1", "f2", input=b"one\n\n")
    assert r.code == 0, r
    lines = r.stdout.split("\n")
    assert "Enter comment for f1:" in lines and "Enter comment for f2:" in lines
    assert lines.index("Enter comment for f1:") < lines.index("Enter comment for f2:")
    assert entry_comments(work / "a.kuv") == {"f1": b"one", "f2": b""}


def test_entry_comment_split_at_256(kuv, work):
    for name in ("f1", "f2", "f3"):
        (work / name).write_bytes(name.encode())
    r = kuv("-q", "-c", "a", "f1", "f2", "f3", input=b"z" * 300 + b"\nlast\n")
    assert r.code == 0, r
    assert entry_comments(work / "a.kuv") == {"f1": b"z" * 256, "f2": b"z" * 44,
                                              "f3": b"last"}


def test_entry_comments_kept_at_end_of_input(kuv, work):
    for name in ("f1", "f2"):
        (work / name).write_bytes(name.encode())
    assert kuv("-q", "-c", "a", "f1", "f2", input=b"one\ntwo\n").code == 0
    # f1 is replaced and prompted, but the input is empty; f2 is not named.
    r = kuv("-c", "a", "f1", input=b"")
    assert r.code == 0, r
    assert "Enter comment for f1:" in r.stdout.split("\n")
    assert "Enter comment for f2:" not in r.stdout
    assert entry_comments(work / "a.kuv") == {"f1": b"one", "f2": b"two"}


def test_interrupt_while_reading_a_comment_is_not_the_end_of_input(kuv_exe, work):
    (work / "f").write_bytes(b"data\n")
    proc = subprocess.Popen([str(kuv_exe), "-z", "a", "f"], cwd=work, env=clean_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(b"first line\n")
    proc.stdin.flush()
    seen = b""
    while ZPROMPT.encode() not in seen:
        assert select.select([proc.stdout], [], [], 30)[0], seen
        chunk = os.read(proc.stdout.fileno(), 4096)
        assert chunk, seen
        seen += chunk
    wait_until_reading_stdin(proc.pid)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 9, err
    assert err.decode().endswith("\nkuv error: Interrupted (aborting)\n")
    assert sorted(os.listdir(work)) == ["f"]


def test_comments_without_a_console_are_kept(kuv_exe, work):
    """Standard input carries the data of "-" and there is no terminal to
    ask: the comments stay as they were, with a warning."""
    (work / "f").write_bytes(b"f")
    env = clean_env()
    proc = subprocess.run([str(kuv_exe), "-q", "-z", "-c", "a", "f"], cwd=work, env=env,
                          input=b"kept entry\nkept\n.\n", capture_output=True,
                          start_new_session=True)
    assert proc.returncode == 0, proc
    proc = subprocess.run([str(kuv_exe), "-zc", "a", "f", "-"], cwd=work, env=env,
                          input=b"entry data", capture_output=True, start_new_session=True)
    assert proc.returncode == 0, proc
    assert proc.stderr.decode().split("\n") == [
        "\tkuv warning: no console to read comments from, entry comments left unchanged",
        "\tkuv warning: no console to read comments from, kuv file comment left unchanged",
        ""]
    assert archive_comment(work / "a.kuv") == b"kept"
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.read("-") == b"entry data"
        assert z.getinfo("f").comment == b"kept entry"


def test_comments_from_the_console_when_stdin_is_data(kuv_exe, work):
    (work / "f").write_bytes(b"f")
    master, slave = pty.openpty()
    slave_name = os.ttyname(slave)

    def take_terminal():
        os.setsid()
        fd = os.open(slave_name, os.O_RDWR)  # becomes the controlling terminal
        os.close(fd)

    proc = subprocess.Popen([str(kuv_exe), "-q", "-zc", "a", "f", "-"], cwd=work,
                            env=clean_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=take_terminal)
    os.close(slave)
    os.write(master, b"for f\nfor dash\ntyped comment\n.\n")
    out, err = proc.communicate(input=b"stdin data", timeout=60)
    while select.select([master], [], [], 0)[0]:
        try:
            if not os.read(master, 4096):
                break
        except OSError:
            break
    os.close(master)
    assert proc.returncode == 0, (out, err)
    assert err == b""
    with zipfile.ZipFile(work / "a.kuv") as z:
        assert z.read("-") == b"stdin data"
        assert z.comment == b"typed comment"
        assert {i.filename: i.comment for i in z.infolist()} == {"f": b"for f",
                                                                 "-": b"for dash"}
