"""scripts/check-self-contained: the repository reaches for nothing outside
it, and the check finds each way a file could."""
import subprocess

import pytest

from conftest import ROOT

CHECK = ROOT / "scripts" / "check-self-contained"
UP = ".."
# The bad references below are put together from parts, so that this file
# itself passes the check.
SIBLING = "sha" + "red"
P = "parent"


def check(root):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(root)], capture_output=True,
                          text=True, timeout=120)


def test_the_repository_passes():
    r = check(ROOT)
    assert (r.returncode, r.stdout) == (0, ""), r.stdout


CLEAN = {
    "Makefile": "BUILD ?= build\nfaults:\n\tpython3 tests/faults/limits $(BUILD)\n",
    "tests/cli/conftest.py": "ROOT = pathlib.Path(__file__).resolve().parents[2]\n",
    "scripts/run": 'root=$(cd "$(dirname "$0")/.." && pwd)\n',
    "tests/CMakeLists.txt": "set(x ${CMAKE_CURRENT_SOURCE_DIR}/../src)\n",
    "tests/cli/test_names.py": 'UNSAFE = ["../evil", "a/../../evil"]\n',
}


@pytest.mark.parametrize("name,line", [
    ("tests/cli/test_x.py", f'FAULTS = ROOT / "{UP}/{SIBLING}/faults"'),
    ("bench/run", f"MAKE_CORPUS=$ROOT/{UP}/{SIBLING}/bench/make-corpus"),
    ("bench/README.md", f"The corpus is made by `{UP}/{SIBLING}/bench/make-corpus`."),
    ("tests/cli/test_x.py", f'FAULTS = ROOT.{P} / "{SIBLING}" / "faults"'),
    ("tests/cli/test_x.py", f"TOOLS = pathlib.Path(__file__).resolve().{P}s[{3}] / 'tools'"),
    ("tests/cli/test_x.py", f"TOOLS = pathlib.Path(__file__).{P}.{P}.{P}.{P}"),
    ("scripts/run", f'tools=$(cd "$(dirname "$0")/{UP}/{UP}/tools" && pwd)'),
    ("tests/CMakeLists.txt", f"include(${{CMAKE_CURRENT_SOURCE_DIR}}/{UP}/{UP}/x.cmake)"),
    ("CMakeLists.txt", f"include(${{PROJECT_SOURCE_DIR}}/{UP}/x.cmake)"),
    ("Makefile", f"TOOLS ?= {UP}/tools"),
    ("Makefile", f"faults:\n\tpython3 $(CURDIR)/{UP}/tools/limits"),
], ids=["sibling-in-python", "sibling-in-shell", "sibling-in-docs", "root-parent",
        "parents-too-many", "parent-chain", "dirname-up", "cmake-current-up", "cmake-root-up",
        "makefile-up", "makefile-curdir-up"])
def test_a_reference_outside_the_repository_fails_the_check(tmp_path, name, line):
    root = tmp_path / "clone"
    for rel, text in CLEAN.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    assert check(root).returncode == 0, check(root).stdout
    target = root / name
    target.parent.mkdir(parents=True, exist_ok=True)
    with open(target, "a") as f:
        f.write("# nothing here\n" + line + "\n")
    r = check(root)
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines and all(l.startswith(f"{name}:") for l in lines), r.stdout
    # Found in the lines just added, not in the clean ones before them.
    first = 2 + CLEAN.get(name, "").count("\n")
    assert all(int(l.split(":")[1]) >= first for l in lines), r.stdout


def test_the_directory_holding_the_checkout_may_not_be_named(tmp_path):
    root = tmp_path / "clone"
    (root / "scripts").mkdir(parents=True)
    (root / "scripts" / "run").write_text(f"cp {tmp_path}/tools/x .\n")
    r = check(root)
    assert r.returncode == 1
    assert r.stdout.startswith("scripts/run:1: names "), r.stdout
