"""ploda.compress, ploda.decompress and ploda.members against the program: the
same bytes, the same restored data, the same errors and warnings, the same
listing; the GIL released and a KeyboardInterrupt obeyed during long calls."""

import _thread
import array
import os
import subprocess
import sys
import threading
import time
import warnings

import pytest

import ploda
from conftest import FIXTURES, STAMP, pack_file, program_output, run_program, sample_text


@pytest.fixture(scope="session")
def big_text():
    """48 MB of text: long enough to code that a call lasts a while."""
    return sample_text(48 << 20)


@pytest.fixture(scope="session")
def big_member(big_text):
    """Its member at level 1: over 12 MiB, so that it restores on threads."""
    return ploda.compress(big_text, level=1, threads=8)


def named_member(data, name):
    """A member of data whose header stores name (the name flag, the name, a zero byte)."""
    member = ploda.compress(data, mtime=STAMP)
    return member[:3] + bytes([member[3] | 0x08]) + member[4:10] + name + b"\0" + member[10:]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("level", [1, 5, 9])
def test_compress_gives_the_bytes_of_the_program(stamped_file, text3m, level, threads):
    expected = program_output("-c", f"-{level}", "-T", threads, stamped_file)
    assert ploda.compress(text3m, level=level, threads=threads, mtime=STAMP) == expected


@pytest.mark.parametrize("make", [bytearray, lambda b: memoryview(b)[1000:], lambda b: array.array("B", b)],
                         ids=["bytearray", "memoryview-slice", "array"])
def test_compress_reads_any_bytes_like(text3m, make):
    data = make(text3m[:200000])
    assert ploda.compress(data, level=9) == ploda.compress(bytes(data), level=9)


def concatenated(*members):
    return b"".join(members)


# Inputs of every format the program restores: name, bytes.
RESTORED_INPUTS = [
    ("lzw-b16", lambda: (FIXTURES / "lzw" / "small-b16.Z").read_bytes()),
    ("lzw-b10", lambda: (FIXTURES / "lzw" / "small-b10.Z").read_bytes()),
    ("lzw-large", lambda: (FIXTURES / "lzw" / "large-b16.Z").read_bytes()),
    ("zip-stored", lambda: (FIXTURES / "zip" / "stored.zip").read_bytes()),
    ("zip-deflated", lambda: (FIXTURES / "zip" / "deflated.zip").read_bytes()),
    ("zip-descriptor", lambda: (FIXTURES / "zip" / "descriptor16.zip").read_bytes()),
    ("zip64", lambda: (FIXTURES / "zip" / "zip64.zip").read_bytes()),
    ("pack", lambda: pack_file(b"abbaab" * 5000 + b"b")),
    ("several-members", lambda: concatenated(ploda.compress(b"one\n" * 1000, level=1), ploda.compress(b""),
                                             named_member(b"three\n" * 3000, b"third.txt"))),
    ("pack-then-member", lambda: pack_file(b"ab" * 100) + ploda.compress(b"after the pack\n")),
    ("empty-member", lambda: ploda.compress(b"")),
]


@pytest.mark.parametrize("make", [m for _, m in RESTORED_INPUTS], ids=[n for n, _ in RESTORED_INPUTS])
def test_decompress_gives_what_the_program_restores(tmp_path, make):
    path = tmp_path / "input"
    path.write_bytes(make())
    expected = program_output("-dc", path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ploda.decompress(path.read_bytes()) == expected
        assert ploda.decompress(bytearray(path.read_bytes()), threads=1) == expected


@pytest.mark.parametrize("threads", [1, 8, 0])
def test_decompress_of_a_large_member_on_threads(big_text, big_member, threads):
    assert len(big_member) >= 12 << 20
    assert ploda.decompress(big_member, threads=threads) == big_text


def test_decompress_grows_past_a_wrong_trailer_length(big_text, big_member):
    # Several members: the last trailer tells only the last member's length.
    data = concatenated(big_member, ploda.compress(b"tail"))
    assert ploda.decompress(data) == big_text + b"tail"


# Inputs the program restores with a warning: name, bytes, the warning's text.
WARNED_INPUTS = [
    ("trailing-garbage", lambda: ploda.compress(b"data\n" * 100) + b"garbage!",
     "decompression OK, trailing garbage ignored"),
    ("zip-further-entries", lambda: (FIXTURES / "zip" / "two_entries.zip").read_bytes(),
     "has more than one entry--rest ignored"),
]


@pytest.mark.parametrize("make,text", [(m, t) for _, m, t in WARNED_INPUTS], ids=[n for n, _, _ in WARNED_INPUTS])
def test_warnings_are_plodawarnings(tmp_path, make, text):
    path = tmp_path / "input"
    path.write_bytes(make())
    run = run_program("-dc", path)
    assert run.returncode == 2 and text in run.stderr.decode()
    with pytest.warns(ploda.PlodaWarning) as caught:
        assert ploda.decompress(path.read_bytes()) == run.stdout
    assert [text in str(w.message) for w in caught] == [True]
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error", ploda.PlodaWarning)
        with pytest.raises(ploda.PlodaWarning):
            ploda.decompress(path.read_bytes())


def flipped(data, at):
    out = bytearray(data)
    out[at] ^= 0x01
    return bytes(out)


MEMBER = ploda.compress(b"a member to damage\n" * 200, level=9)
# Damaged inputs: name, bytes, the exception class, its code and name.
DAMAGED_INPUTS = [
    ("crc-flipped", flipped(MEMBER, -8), ploda.BadDataError, -1, "PLODA_E_CRC_MISMATCH"),
    ("length-flipped", flipped(MEMBER, -4), ploda.BadDataError, -2, "PLODA_E_LENGTH_MISMATCH"),
    ("reserved-block-type", MEMBER[:10] + b"\x07" + MEMBER[11:], ploda.BadDataError, -3,
     "PLODA_E_FORMAT_VIOLATED"),
    ("multi-part-flag", MEMBER[:3] + b"\x02" + MEMBER[4:], ploda.BadDataError, -6, "PLODA_E_NEEDS_FORCE"),
    ("not-ploda", b"just some text, no member at all\n", ploda.NotPlodaError, -4, "PLODA_E_NOT_RECOGNIZED"),
    ("empty", b"", ploda.TruncatedError, -7, "PLODA_E_UNEXPECTED_END"),
    ("cut-in-the-data", MEMBER[:len(MEMBER) // 2], ploda.TruncatedError, -7, "PLODA_E_UNEXPECTED_END"),
    ("cut-in-the-trailer", MEMBER[:-3], ploda.TruncatedError, -7, "PLODA_E_UNEXPECTED_END"),
    ("one-stray-byte-after", MEMBER + b"\x1f", ploda.TruncatedError, -7, "PLODA_E_UNEXPECTED_END"),
    ("damaged-second-member", MEMBER + flipped(MEMBER, -8), ploda.BadDataError, -1, "PLODA_E_CRC_MISMATCH"),
]


@pytest.mark.parametrize("data,error,code,name", [d[1:] for d in DAMAGED_INPUTS], ids=[d[0] for d in DAMAGED_INPUTS])
def test_damaged_inputs_raise_their_error(tmp_path, data, error, code, name):
    path = tmp_path / "input"
    path.write_bytes(data)
    run = run_program("-dc", path)
    assert run.returncode == 1
    for call in (ploda.decompress, ploda.members):
        with pytest.raises(error) as raised:
            call(data)
        assert type(raised.value) is error
        assert isinstance(raised.value, ploda.Error) and isinstance(raised.value, OSError)
        assert isinstance(raised.value, EOFError) == (error is ploda.TruncatedError)
        assert (raised.value.code, raised.value.name) == (code, name)
        # The program words a refused member in its own way.
        if error is not ploda.BadDataError or code != -6:
            assert f"{path}: {raised.value}" in run.stderr.decode()


@pytest.mark.parametrize("call,error", [
    (lambda: ploda.compress(b"x", level=0), ValueError),
    (lambda: ploda.compress(b"x", level=10), ValueError),
    (lambda: ploda.compress(b"x", threads=-1), ValueError),
    (lambda: ploda.compress(b"x", threads=1025), ValueError),
    (lambda: ploda.compress(b"x", mtime=-1), ValueError),
    (lambda: ploda.compress(b"x", mtime=1 << 32), ValueError),
    (lambda: ploda.decompress(MEMBER, threads=-1), ValueError),
    (lambda: ploda.compress("text is not bytes"), TypeError),
    (lambda: ploda.decompress("text is not bytes"), TypeError),
    (lambda: ploda.members(12), TypeError),
    (lambda: ploda.members("/nonexistent/file.pd"), FileNotFoundError),
], ids=["level-0", "level-10", "threads-negative", "threads-too-many", "mtime-negative", "mtime-too-large",
        "restore-threads-negative", "compress-str", "decompress-str", "members-int", "members-missing-file"])
def test_arguments_refused(call, error):
    with pytest.raises(error):
        call()


def listed_by_program(path):
    """The member lines of `ploda -l -v`: method, crc, date, time, compressed, uncompressed."""
    lines = program_output("-l", "-v", path).decode().splitlines()[1:]
    return [tuple(line.split()[:6]) for line in lines if not line.startswith("-")]


def as_listed(member):
    stamped = member.mtime is not None and member.mtime != 0
    return (member.method, "-" if member.crc is None else f"{member.crc:08x}",
            time.strftime("%Y-%m-%d", time.localtime(member.mtime)) if stamped else "-",
            time.strftime("%H:%M:%S", time.localtime(member.mtime)) if stamped else "-",
            str(member.compressed_size), str(member.uncompressed_size))


LISTED_INPUTS = [
    ("several-members", lambda: concatenated(ploda.compress(b"first\n" * 500, level=1, mtime=STAMP),
                                             ploda.compress(b"second\n" * 9000, level=9, mtime=STAMP + 86400),
                                             ploda.compress(b""))),
    ("lzw", lambda: (FIXTURES / "lzw" / "small-b12.Z").read_bytes()),
    ("zip-stored", lambda: (FIXTURES / "zip" / "stored.zip").read_bytes()),
    ("zip-deflated", lambda: (FIXTURES / "zip" / "deflated.zip").read_bytes()),
    ("pack", lambda: pack_file(b"ba" * 1000)),
]


@pytest.mark.parametrize("make", [m for _, m in LISTED_INPUTS], ids=[n for n, _ in LISTED_INPUTS])
def test_members_as_the_program_lists_them(tmp_path, make):
    path = tmp_path / "input"
    path.write_bytes(make())
    listed = ploda.members(path)
    assert [as_listed(m) for m in listed] == listed_by_program(path)
    assert ploda.members(str(path)) == listed
    assert ploda.members(path.read_bytes()) == listed
    with open(path, "rb") as f:
        assert ploda.members(f) == listed


def test_members_fields():
    data = concatenated(named_member(b"named\n" * 10, b"notes.txt"), pack_file(b"ab"),
                        ploda.compress(b"plain", mtime=STAMP))
    first, packed, last = ploda.members(data)
    assert (first.name, first.mtime, first.method, first.format, first.uncompressed_size) == \
        ("notes.txt", STAMP, "deflate", "member", 60)
    assert (packed.name, packed.mtime, packed.method, packed.format, packed.crc) == (None, None, "pack", "pack", None)
    assert (last.name, last.mtime, last.compressed_size) == (None, STAMP, len(ploda.compress(b"plain")))
    assert sum(m.compressed_size for m in ploda.members(data)) == len(data)


def test_members_of_a_file_object_raise_what_it_raises():
    class Failing:
        def readinto(self, place):
            raise PermissionError("no reading today")
    with pytest.raises(PermissionError, match="no reading today"):
        ploda.members(Failing())


def test_version_is_the_program_s():
    run = run_program("-V")
    assert (run.stdout + run.stderr).decode().startswith(f"ploda {ploda.__version__} ")


def test_every_public_name_has_a_docstring():
    for name in ["compress", "decompress", "members", "Member", "Error", "BadDataError", "NotPlodaError",
                 "TruncatedError", "PlodaWarning"]:
        assert len(getattr(ploda, name).__doc__ or "") > 20, name
    assert len(ploda.__doc__) > 20


LONG_CALLS = [
    ("compress", lambda text, member: ploda.compress(text, level=9, threads=1)),
    ("compress-threads", lambda text, member: ploda.compress(text * 2, level=9, threads=4)),
    ("decompress", lambda text, member: ploda.decompress(member * 4, threads=1)),
    ("decompress-threads", lambda text, member: ploda.decompress(member * 8, threads=8)),
    ("members", lambda text, member: ploda.members(member * 4)),
]


def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("call", [c for _, c in LONG_CALLS], ids=[n for n, _ in LONG_CALLS])
def test_other_threads_run_during_a_long_call(big_text, big_member, call):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.perf_counter()
        call(big_text, big_member)
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    quarter = (end - start) / 4
    assert any(start + quarter < t < end - quarter for t in ticks)


@pytest.mark.parametrize("call", [c for _, c in LONG_CALLS], ids=[n for n, _ in LONG_CALLS])
def test_keyboard_interrupt_stops_a_long_call(big_text, big_member, call):
    threads_before = threads_of_this_process()
    interrupted_at = []

    def interrupt():
        time.sleep(0.02)
        interrupted_at.append(time.perf_counter())
        _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt)
    finished = False
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        call(big_text, big_member)
        finished = True
        time.sleep(10)  # the interrupt came after the call: it lands here
    stopped = time.perf_counter()
    interrupter.join()
    assert not finished, "the call ended before the interrupt"
    assert stopped - interrupted_at[0] < 1.0
    assert threads_of_this_process() == threads_before
