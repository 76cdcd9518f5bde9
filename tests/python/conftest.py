"""What the Python module's tests share: the program to compare with (its path
in PLODA_BINARY, set by the test runner), the repository's fixtures, and the
inputs the tests make."""

import os
import pathlib
import subprocess

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPOSITORY / "tests" / "fixtures"
# The time stored by the tests' members: the program takes it from the file.
STAMP = 1700000000


def thread_sanitizer_loaded():
    """Whether ThreadSanitizer's runtime is in this process: its shadow memory
    makes the process's size say nothing of what the module holds."""
    with open("/proc/self/maps") as maps:
        return any("libtsan" in line for line in maps)


def program_path():
    path = os.environ.get("PLODA_BINARY")
    if not path:
        pytest.fail("PLODA_BINARY must name the ploda program to compare with")
    return path


def run_program(*arguments, stdin=None):
    """The program's run: status, stdout and stderr (bytes)."""
    return subprocess.run([program_path(), *map(str, arguments)], input=stdin, capture_output=True)


def program_output(*arguments, stdin=None):
    """The program's stdout of a run that must succeed."""
    run = run_program(*arguments, stdin=stdin)
    assert run.returncode == 0, run.stderr.decode()
    return run.stdout


def sample_text(size):
    """size bytes of text from the repository's sources, some files each time in
    another order so that the whole is not one short repetition."""
    pieces = sorted(p for p in (REPOSITORY / "src").rglob("*") if p.is_file())
    pieces += sorted((REPOSITORY / "docs").glob("*"))
    texts = [p.read_bytes() for p in pieces]
    out = bytearray()
    turn = 0
    while len(out) < size:
        for i, text in enumerate(texts):
            out += text[(turn * 7919) % max(1, len(text)):]
            out += b"%d %d\n" % (turn, i)
        turn += 1
    return bytes(out[:size])


def pack_file(text):
    """Pack data of a text of the bytes a and b: a fixed code, a = 1, b = 00,
    the end code 01."""
    assert set(text) <= set(b"ab")
    header = b"\x1f\x1e" + len(text).to_bytes(4, "big") + bytes([2, 1, 0]) + b"ab"
    bits = "".join("1" if c == ord("a") else "00" for c in text) + "01"
    bits += "0" * (-len(bits) % 8)
    return header + int(bits, 2).to_bytes(len(bits) // 8, "big")


@pytest.fixture(scope="session")
def text3m():
    """About 3 MB of text: enough that 8 threads each compress part of it."""
    return sample_text(3 << 20)


@pytest.fixture(scope="session")
def stamped_file(tmp_path_factory, text3m):
    """text3m in a file whose time is STAMP, the time `ploda -c` stores."""
    path = tmp_path_factory.mktemp("stamped") / "text"
    path.write_bytes(text3m)
    os.utime(path, (STAMP, STAMP))
    return path
