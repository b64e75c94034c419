"""The documentation: both manual pages render without a warning and carry
the sections a user looks for, they and the completions name every option
the programs have, the exit codes match the programs', the shell scripts pass
shellcheck, and the README's tour shows what the programs really print."""
import os
import re
import subprocess

import pytest

from conftest import BIN_DIR, ROOT, clean_env

PAGES = ["kuv.1", "vurt.1"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
            "FILES", "EXAMPLES", "STANDARDS", "SEE ALSO"]


def run(args, **kw):
    kw.setdefault("env", clean_env(LC_ALL="C.UTF-8", MANWIDTH="80"))
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def rendered(page):
    r = run(["man", "-l", ROOT / "docs" / page])
    assert r.returncode == 0, r
    # Undo the overstrike of bold and underlined text.
    return re.sub(r".\x08", "", r.stdout)


@pytest.mark.parametrize("page", PAGES)
def test_page_renders_without_warnings(page):
    r = run(["groff", "-ww", "-man", "-Tutf8", "-z", ROOT / "docs" / page])
    assert (r.returncode, r.stderr) == (0, "")
    r = run(["man", "--warnings", "-l", ROOT / "docs" / page])
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    text = rendered(page)
    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
    for section in SECTIONS:
        assert section in headings, (page, section)


def help_options(exe, *args):
    r = run([BIN_DIR / exe, *args])
    return set(re.findall(r"(?:^|\s)(-[0-9A-Za-z@$?])[\s,]", r.stdout, re.M))


def test_kuv_page_names_every_option_and_exit_code():
    text = rendered("kuv.1")
    options = text[text.index("\nOPTIONS"):text.index("\nBEHAVIOUR ON LINUX")]
    for option in help_options("kuv", "-h") | {"-b", "-t", "-tt", "-g", "-k", "-L",
                                                 "--help", "--version", "--"}:
        if option == "-?":
            continue
        assert re.search(rf"(^|[\s,(]){re.escape(option)}(?=$|[\s,)])", options, re.M), option
    status = text[text.index("\nEXIT STATUS"):text.index("\nEXAMPLES")]
    documented = set(map(int, re.findall(r"^ {7}(\d+)\s", status, re.M)))
    # The codes the program has, from its error table.
    header = next((ROOT / "src").glob("*/errors.h")).read_text()
    codes = {int(n) for n in re.findall(r"\bE_[A-Z_]+\s*=\s*(\d+)", header)}
    codes -= {1, 17}  # no message and never used
    assert codes and codes <= documented, (codes, documented)
    for word in ["KUVOPT", "KUV", "TZ", "EXAMPLES"]:
        assert word in text
    for variable in re.findall(r"getenv\(\"([A-Z_]+)\"\)",
                               "".join(p.read_text() for p in (ROOT / "src").rglob("*.cpp"))):
        # Every variable the program reads is documented.
        assert variable in text or variable == "HOME", variable


def test_vurt_page_names_every_option_and_exit_code():
    text = rendered("vurt.1")
    for option in help_options("vurt", "-h") | {"--help", "--version", "--"}:
        assert re.search(rf"(^|[\s,(]){re.escape(option)}(?=$|[\s,)])", text, re.M), option
    usage = run([BIN_DIR / "vurt", "-h"]).stdout
    codes = set(map(int, re.findall(r"^  (\d+) ", usage[usage.index("exit codes:"):], re.M)))
    status = text[text.index("\nEXIT STATUS"):text.index("\nENVIRONMENT")]
    documented = set(map(int, re.findall(r"^ {7}(\d+)\s", status, re.M)))
    assert codes and codes == documented, (codes, documented)


def test_shellcheck_passes():
    scripts = [p for p in sorted((ROOT / "scripts").iterdir()) + [ROOT / ".ci" / "run"]
               if p.is_file() and re.match(r"#!(/usr)?/bin/(env )?(ba|da)?sh\s",
                                           p.read_text(errors="replace"))]
    assert ROOT / "scripts" / "bootstrap" in scripts
    r = run(["shellcheck", *scripts])
    assert r.returncode == 0, r.stdout
    r = run(["shellcheck", "-s", "bash", ROOT / "completions" / "kuv.bash"])
    assert r.returncode == 0, r.stdout


# --------------------------------------------------------------- README

def readme():
    return (ROOT / "README.md").read_text()


def test_readme_set_up_commands():
    text = readme()
    setup = text[text.index("## Set-up"):]
    setup = setup[:setup.index("\n## ", 1)]
    commands = re.findall(r"^    (make \S+)", setup, re.M)
    assert commands == ["make demo", "make check"]


def tour_steps():
    text = readme()
    tour = text[text.index("## A short tour"):]
    block = tour[tour.index("```"):]
    block = block[block.index("\n") + 1:block.index("\n```")]
    steps = []
    for line in block.splitlines():
        if line.startswith("$ "):
            steps.append([line[2:], []])
        else:
            steps[-1][1].append(line)
    return steps


def test_readme_tour_shows_real_output(tmp_path):
    """Every command of the tour, run as written on the project the README
    describes, prints exactly what the README shows."""
    project = tmp_path / "project"
    (project / "src").mkdir(parents=True)
    (project / "notes.txt").write_text(
        "".join(f"Notes for the project, line {i}.\n" for i in range(1, 41)))
    (project / "src" / "main.c").write_text("int main(void) { return 0; }\n")
    (project / "src" / "numbers.txt").write_text("".join(f"{i}\n" for i in range(1, 2001)))
    when = 1796119200  # 2026-12-01 10:00 UTC
    for p in [project / "notes.txt", project / "src/main.c", project / "src/numbers.txt",
              project / "src", project]:
        os.utime(p, (when, when))
    steps = tour_steps()
    commands = [" ".join(c.split()[:2]) for c, _ in steps]
    # Create, update, delete, test, extract, repair.
    for command in ["kuv -r", "kuv -u", "kuv -d", "kuv -T", "vurt -d", "kuv -F"]:
        assert command in commands
    env = clean_env(PATH=f"{BIN_DIR}:/usr/bin:/bin")
    for command, expected in steps:
        r = subprocess.run(["bash", "-c", command + " 2>&1"], cwd=tmp_path, env=env,
                           capture_output=True, text=True)
        # On a mismatch the message holds what to put in the README.
        if " -r" in command:
            # Files come in the order the file system lists them.
            assert sorted(r.stdout.splitlines()) == sorted(expected), (command, r.stdout)
        else:
            assert r.stdout.splitlines() == expected, (command, r.stdout)
    assert (tmp_path / "restored/project/src/numbers.txt").read_text() == \
        (project / "src/numbers.txt").read_text()
