"""Waiting until a child program blocks reading its standard input, so that a
signal sent next meets the read itself."""
import os
import signal
import time


def _thread_reads_stdin(pid, tid):
    """True when thread `tid` of `pid` sleeps in read(0, ...)."""
    task = f"/proc/{pid}/task/{tid}"
    try:
        with open(f"{task}/syscall") as f:
            # x86-64 and arm64 number read differently; the first argument
            # (the descriptor) is 0 either way, and the state is sleeping.
            words = f.read().split()
        with open(f"{task}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    in_read = len(words) > 1 and words[1] == "0x0" and words[0] in ("0", "63")
    return in_read and fields["State"].strip().startswith("S")


def wait_until_reading_stdin(pid, timeout=30):
    """Returns once the process catches SIGINT and one of its threads (the
    main one, or a worker that compresses the entry) sits in read(0, ...)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        caught = int(fields["SigCgt"].strip(), 16) & (1 << (signal.SIGINT - 1))
        try:
            threads = os.listdir(f"/proc/{pid}/task")
        except OSError:
            threads = []
        if caught and any(_thread_reads_stdin(pid, tid) for tid in threads):
            return
        time.sleep(0.01)
    raise AssertionError("the program never waited for input")
