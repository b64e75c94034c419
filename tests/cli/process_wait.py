"""Waiting until a child program blocks reading its standard input, so that a
signal sent next meets the read itself."""
import signal
import time


def wait_until_reading_stdin(pid, timeout=30):
    """Returns once the process catches SIGINT and sits in read(0, ...)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        caught = int(fields["SigCgt"].strip(), 16) & (1 << (signal.SIGINT - 1))
        try:
            with open(f"/proc/{pid}/syscall") as f:
                # x86-64 and arm64 number read differently; the first argument
                # (the descriptor) is 0 either way, and the state is sleeping.
                words = f.read().split()
            in_read = len(words) > 1 and words[1] == "0x0" and words[0] in ("0", "63")
        except OSError:
            in_read = True
        if caught and in_read and fields["State"].strip().startswith("S"):
            return
        time.sleep(0.01)
    raise AssertionError("the program never waited for input")
