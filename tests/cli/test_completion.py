"""Shell completion: the bash functions driven as bash's completion would
drive them (COMP_WORDS/COMP_CWORD, then COMPREPLY), the registrations that
`complete -p` shows, and the zsh script's syntax and option table."""
import re
import shlex
import subprocess

import pytest

from conftest import BIN_DIR, ROOT, clean_env

BASH_SCRIPT = ROOT / "completions" / "kuv.bash"
ZSH_SCRIPT = ROOT / "completions" / "_kuv"


def complete(cwd, line):
    """The candidates bash would offer for `line` (the word being completed
    is the last one; a trailing blank starts a new, empty word)."""
    words = shlex.split(line)
    if line.endswith(" "):
        words.append("")
    script = (
        f"source {shlex.quote(str(BASH_SCRIPT))}\n"
        f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
        f"COMP_CWORD={len(words) - 1}\n"
        f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n"
        # The function complete -p names for the command, as bash would call it.
        f"func=$(complete -p {shlex.quote(words[0])} | sed -E 's/.*-F ([^ ]+) .*/\\1/')\n"
        f"$func {shlex.quote(words[0])} {shlex.quote(words[-1])} "
        f"{shlex.quote(words[-2] if len(words) > 1 else '')}\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
    )
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], cwd=cwd,
                       capture_output=True, text=True, env=clean_env())
    assert r.returncode == 0 and r.stderr == "", r
    return sorted(x for x in r.stdout.split("\n") if x)


def kuv_help_letters():
    """The option letters that kuv's own help screen documents."""
    help_text = subprocess.run([BIN_DIR / "kuv", "-h"], capture_output=True, text=True,
                               env=clean_env()).stdout
    return set(re.findall(r"(?:^|\s)(-[0-9A-Za-z@$])\s{2,}", help_text, re.M))


@pytest.fixture
def tree(work):
    for name in ["backup.kuv", "photos.zip", "BIG.ZIP", "notes.txt", "my file.txt", "-odd.txt"]:
        (work / name).write_text("x")
    (work / "docs").mkdir()
    (work / "docs" / "old.kuv").write_text("x")
    (work / "tmpdir").mkdir()
    return work


def test_bash_registers_the_three_programs():
    r = subprocess.run(["bash", "--norc", "-c",
                        f"source {BASH_SCRIPT}; complete -p kuv kuvsmall vurt"],
                       capture_output=True, text=True)
    assert r.stdout.splitlines() == ["complete -F _kuv kuv", "complete -F _kuv kuvsmall",
                                     "complete -F _vurt vurt"]


def test_every_option_letter_is_offered_with_its_meaning(tree):
    offered = complete(tree, "kuv -")
    table = {}
    for item in offered:
        option, _, meaning = item.partition(" ")
        assert meaning.strip(), item  # each comes with a one-line meaning
        table[option] = meaning.strip()
    assert kuv_help_letters() <= set(table)
    for extra in ["-b", "-t", "-g", "-k", "-L", "--", "--help", "--version"]:
        assert extra in table
    assert table["-f"] == "freshen: only changed files"


@pytest.mark.parametrize("line, want", [
    ("kuv -f", ["-f"]),                        # one match: the bare word to insert
    ("kuv -F", ["-F"]),
    ("kuv --h", ["--help"]),
    ("kuv --v", ["--version"]),
    ("kuv backup.kuv --h", []),                # long words only come first
    ("vurt -C", ["-C"]),
    ("vurt --ver", ["--version"]),
])
def test_single_option_matches_are_inserted_bare(tree, line, want):
    assert complete(tree, line) == want


@pytest.mark.parametrize("line, want", [
    # The archive position: *.kuv and *.zip (any case) and directories.
    ("kuv ", ["BIG.ZIP", "backup.kuv", "docs/", "photos.zip", "tmpdir/"]),
    ("kuv -r ", ["BIG.ZIP", "backup.kuv", "docs/", "photos.zip", "tmpdir/"]),
    ("kuv -u docs/", ["docs/old.kuv"]),
    ("vurt -t ", ["BIG.ZIP", "backup.kuv", "docs/", "photos.zip", "tmpdir/"]),
    # No archive matches: any file will do as the archive name.
    ("kuv n", ["notes.txt"]),
    # After the archive: every file.
    ("kuv backup ", ["-odd.txt", "BIG.ZIP", "backup.kuv", "docs/", "my file.txt",
                     "notes.txt", "photos.zip", "tmpdir/"]),
    ("kuv -r backup.kuv n", ["notes.txt"]),
    ("kuv backup my", ["my file.txt"]),
    ("vurt backup.kuv n", ["notes.txt"]),
    # After "--" a word starting with '-' is a name, not an option.
    ("kuv backup -- -", ["-odd.txt"]),
    ("vurt -- -", ["-odd.txt"]),
    # Directories after -b (kuv) and -d (vurt), even inside a combined word.
    ("kuv -b ", ["docs/", "tmpdir/"]),
    ("kuv -rb t", ["tmpdir/"]),
    ("vurt -d ", ["docs/", "tmpdir/"]),
    ("vurt -qd ", ["docs/", "tmpdir/"]),
    # A value that is no file: a date after -t/-tt, suffixes after -n.
    ("kuv -t ", []),
    ("kuv -tt ", []),
    ("kuv -n ", []),
    # Once the value is given, the archive position comes back.
    ("kuv -b tmpdir ", ["BIG.ZIP", "backup.kuv", "docs/", "photos.zip", "tmpdir/"]),
    ("kuv -bt tmpdir 2026-01-01 b", ["backup.kuv"]),
    ("kuv -t 2026-01-01 backup n", ["notes.txt"]),
    ("vurt -d out ", ["BIG.ZIP", "backup.kuv", "docs/", "photos.zip", "tmpdir/"]),
    # -x@file carries its own value, and its name is completed in place.
    ("kuv -x@list backup n", ["notes.txt"]),
    ("kuv backup . -x@n", ["-x@notes.txt"]),
    ("kuv backup . -ri@d", ["-ri@docs/"]),
])
def test_words_by_position(tree, line, want):
    assert complete(tree, line) == want


def test_kuvsmall_completes_as_kuv(tree):
    assert complete(tree, "kuvsmall -b ") == complete(tree, "kuv -b ")
    assert complete(tree, "kuvsmall -") == complete(tree, "kuv -")


def test_zsh_script():
    r = subprocess.run(["zsh", "-n", ZSH_SCRIPT], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    text = ZSH_SCRIPT.read_text()
    assert text.splitlines()[0] == "#compdef kuv kuvsmall vurt"
    specs = set(re.findall(r"'(?:\*|\([^)]*\))?(-[^\[']+)\[", text))
    assert kuv_help_letters() <= specs
    for option in ["-b", "-t", "-tt", "-n", "-d", "-C", "-v", "--help", "--version"]:
        assert option in specs
    # The same meanings as in bash, so both shells say the same thing.
    bash_text = BASH_SCRIPT.read_text()
    for option, meaning in re.findall(r"'(?:\*|\([^)]*\))?(-[^\[']+)\[([^\]]+)\]", text):
        assert f"{option}\t{meaning}\n" in bash_text, (option, meaning)


ZSH_CASES = [
    # (command line, shown, not shown)
    ("kuv -b ", ["docs/", "tmpdir/"], ["notes.txt", "backup.kuv"]),
    ("kuv ", ["backup.kuv", "photos.zip", "docs/"], ["notes.txt"]),
    ("kuv backup.kuv ", ["notes.txt", "photos.zip", "docs/"], []),
    ("kuv -", ["-f -- freshen: only changed files", "-b -- temporary archive",
               "--help", "--version"], []),
    ("kuv -r ", ["backup.kuv", "docs/"], ["notes.txt", "--help"]),
    ("vurt -d ", ["docs/", "tmpdir/"], ["notes.txt", "backup.kuv"]),
    ("vurt -", ["-t -- test: inflate every entry", "-v -- show the version"], []),
]


def test_zsh_completes_in_a_real_shell(tree, tmp_path):
    """zsh's completion system, with the script on fpath, run in an
    interactive zsh on a pseudo-terminal (zpty): what a TAB lists."""
    fdir = tmp_path / "fpath"
    fdir.mkdir()
    (fdir / "_kuv").write_text(ZSH_SCRIPT.read_text())
    lines = [
        "zmodload zsh/zpty",
        "zpty z zsh -f -i",
        f"zpty -w z 'PS1=; fpath=({fdir} $fpath); autoload -Uz compinit; "
        f"compinit -u -d {tmp_path}/zd; cd {tree}; print RE\"\"ADY'",
        "zpty -r -m z out '*READY*'",
    ]
    for line, _, _ in ZSH_CASES:
        # Type the line and TAB: zsh rings the bell (several candidates),
        # lists them, and redraws the line below the list.
        lines += [
            f"zpty -w -n z $'\\C-u'{shlex.quote(line)}$'\\t'",
            f"zpty -r -m z out '*'$'\\a''*'$'\\n'{shlex.quote(line)}",
            "print -r -- \"$out\"; print -- '--8<--'",
        ]
    lines.append("zpty -d z")
    r = subprocess.run(["zsh", "-f", "-c", "\n".join(lines)], capture_output=True,
                       text=True, timeout=120, env=clean_env(TERM="dumb"))
    listings = r.stdout.replace("\r", "").split("--8<--\n")
    assert len(listings) == len(ZSH_CASES) + 1, r
    for (line, shown, hidden), listing in zip(ZSH_CASES, listings):
        listing = " ".join(listing.split())
        for item in shown:
            assert item in listing, (line, item, listing)
        for item in hidden:
            assert item not in listing, (line, item, listing)
