"""The help, version and licence screens: when they appear, what they say, and
that showing one never changes a file."""
import os
import re
import pty
import select
import subprocess
import zipfile

import pytest

from conftest import clean_env

HELP_LINES = [
    "Kuv 2.3 (12 December 2026). Usage:",
    "kuv [-options] [-b path] [-t mmddyyyy] [-n suffixes] [kuvfile list] [-xi list]",
    "  The default action is to add or replace kuvfile entries from list, which",
    "  can include the special name - to compress standard input.",
    "  If kuvfile and list are omitted, kuv compresses stdin to stdout.",
    "  -f   freshen: only changed files  -u   update: only changed or new files",
    "  -d   delete entries in kuvfile    -m   move into kuvfile (delete files)",
    "  -r   recurse into directories     -j   junk (don't record) directory names",
    "  -0   store only                   -l   convert LF to CR LF (-ll CR LF to LF)",
    "  -1   compress faster              -9   compress better",
    "  -q   quiet operation              -v   verbose operation/print version info",
    "  -c   add one-line comments        -z   add kuvfile comment",
    "  -@   read names from stdin        -o   make kuvfile as old as latest entry",
    "  -x   exclude the following names  -i   include only the following names",
    "  -F   fix kuvfile (-FF try harder) -D   do not add directory entries",
    "  -A   adjust self-extracting exe   -J   junk kuvfile prefix (self-extractor)",
    "  -T   test kuvfile integrity       -X   eXclude eXtra file attributes",
    "  -R   PKZIP recursion (see manual) -y   store symbolic links as links",
    "  -$   include volume label         -S   include system and hidden files",
    "  -h   show this help               -n   don't compress these suffixes",
]


def run_on_terminal(exe, args, cwd, env=None, input=b""):
    """Runs with standard output on a pseudo-terminal; returns the exit code,
    the terminal output (line ends as the program wrote them) and stderr."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(exe)] + list(args), stdin=subprocess.PIPE, stdout=slave,
                            stderr=subprocess.PIPE, cwd=cwd,
                            env=env if env is not None else clean_env())
    os.close(slave)
    proc.stdin.write(input)
    proc.stdin.close()
    out = b""
    while select.select([master], [], [], 30)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO once the program has closed the terminal
            break
        if not data:
            break
        out += data
    os.close(master)
    err = proc.stderr.read()
    code = proc.wait(timeout=30)
    return code, out.replace(b"\r\n", b"\n").decode(), err.decode()


def test_no_arguments_on_a_terminal_shows_help(kuv_exe, work):
    code, out, err = run_on_terminal(kuv_exe, [], work)
    assert code == 0
    assert err == ""
    lines = out.split("\n")
    assert lines[-1] == ""
    assert len(lines) == 2 + 20 + 1
    assert "kuv" in lines[0] and "kuv" in lines[1]
    assert lines[2:-1] == HELP_LINES
    assert os.listdir(work) == []


def test_no_arguments_redirected_compresses_stdin(kuv, work):
    r = kuv(input=b"some data from standard input\n")
    assert r.code == 0, r
    assert b"Usage:" not in r.out
    with open(work / "out.kuv", "wb") as f:
        f.write(r.out)
    with zipfile.ZipFile(work / "out.kuv") as z:
        assert z.namelist() == ["-"]
        assert z.read("-") == b"some data from standard input\n"


@pytest.mark.parametrize("letter", ["-h", "-H", "-?", "-9h", "-hy"])
def test_help_letters_show_help_even_when_redirected(kuv, work, letter):
    r = kuv(letter)
    assert r.code == 0, r
    assert r.stderr == ""
    lines = r.stdout.split("\n")
    assert lines[2:-1] == HELP_LINES
    assert lines[-1] == ""


def version_lines(exe, work, env):
    code, out, err = run_on_terminal(exe, ["-v"], work, env=env)
    assert code == 0
    assert err == ""
    return out.split("\n")


def test_version_screen(kuv_exe, work):
    lines = version_lines(kuv_exe, work, clean_env())
    assert lines[2].startswith("This is Kuv 2.3 (12 December 2026)")
    build = [i for i, line in enumerate(lines) if line.startswith("Compiled with ")]
    assert len(build) == 1
    i = build[0]
    # One sentence on one line: compiler, target and date; an empty line follows.
    assert re.fullmatch(r"Compiled with \S+ [0-9][^ ]* for Linux \(64-bit\) on "
                        r"[A-Z][a-z]{2} [ 0-9]\d \d{4}\.", lines[i]), lines[i]
    assert lines[i + 1] == ""
    options = ["DYN_ALLOC", "USE_EF_UT_TIME"]
    if kuv_exe.name == "kuvsmall":
        options = ["DYN_ALLOC", "SMALL_MEM", "USE_EF_UT_TIME"]
    assert lines[i + 2:] == (["Kuv special compilation options:"]
                             + ["\t" + o for o in options]
                             + ["", "Kuv environment options:",
                                "             KUV:  [none]",
                                "          KUVOPT:  [none]", ""])


def test_version_screen_shows_the_environment(kuv_exe, work):
    lines = version_lines(kuv_exe, work, clean_env(KUV="-9 -q", KUVOPT="  "))
    assert lines[-3:] == ["             KUV:  -9 -q", "          KUVOPT:  [none]", ""]


def test_v_redirected_is_the_verbose_option(kuv, work):
    r = kuv("-v", input=b"data\n")
    assert r.code == 0, r
    assert not r.out.startswith(b"Copyright")
    assert r.out[:4] == b"PK\x03\x04"


def test_licence_has_forty_lines(kuv, work):
    r = kuv("-L")
    assert r.code == 0
    assert r.stderr == ""
    lines = r.stdout.split("\n")
    assert lines[-1] == ""
    assert len(lines) - 1 == 40
    assert "the kuv authors" in r.stdout


@pytest.mark.parametrize("letter", ["-h", "-L"])
def test_screen_changes_no_file(kuv, work, letter):
    """A screen ends the run before anything is written, moved or dated."""
    (work / "f").write_bytes(b"keep me\n")
    (work / "g").write_bytes(b"other\n")
    assert kuv("-q", "old", "g").code == 0
    before = (work / "old.kuv").read_bytes()
    os.utime(work / "old.kuv", (1_000_000_000, 1_000_000_000))

    r = kuv("-m", "new", "f", letter)
    assert r.code == 0, r
    assert r.stderr == ""
    assert (work / "f").read_bytes() == b"keep me\n"
    assert not (work / "new.kuv").exists()

    r = kuv("-o", "-m", "old", "f", letter)
    assert r.code == 0, r
    assert r.stderr == ""
    assert (work / "f").read_bytes() == b"keep me\n"
    assert (work / "old.kuv").read_bytes() == before
    assert os.stat(work / "old.kuv").st_mtime == 1_000_000_000
    assert sorted(os.listdir(work)) == ["f", "g", "old.kuv"]
