"""ploda.open and ploda.PlodaFile: what they read equals the program's -dc output
(every format, every read size, a path and a file object), what they write
equals ploda.compress and `ploda -c`, damage is raised where it is met, memory
stays bounded and a long read stops at KeyboardInterrupt."""

import _thread
import hashlib
import io
import os
import pathlib
import random
import threading
import time
import warnings

import pytest
from conftest import FIXTURES, REPOSITORY, pack_file, run_program, thread_sanitizer_loaded

import ploda

MiB = 1 << 20


def restored_by_program(path):
    """What `ploda -dc` writes for the file, and its status and message."""
    run = run_program("-dc", path)
    return run.stdout, run.returncode, run.stderr.decode()


def text_sample(size, seed):
    """size bytes of text lines from the repository's sources in a shuffled
    order, with a stretch of random bytes now and then (stored blocks)."""
    sources = sorted(p for p in (REPOSITORY / "src").rglob("*.cpp"))
    lines = [line for p in sources for line in p.read_bytes().splitlines(keepends=True)]
    chooser = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += b"".join(chooser.choices(lines, k=200))
        if chooser.random() < 0.1:
            out += chooser.randbytes(chooser.randrange(100, 40000))
    return bytes(out[:size])


@pytest.fixture(scope="module")
def text():
    return text_sample(3 * MiB, 1)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, text):
    """name -> (compressed file, what the program restores of it)."""
    where = tmp_path_factory.mktemp("inputs")
    one = where / "one.pd"
    one.write_bytes(run_program("-c", stdin=text).stdout)
    two = where / "two.pd"
    two.write_bytes(one.read_bytes() + run_program("-9c", stdin=text[:100000] + b"tail\n").stdout)
    chooser = random.Random(2)
    packed = where / "text.z"
    packed.write_bytes(pack_file(bytes(chooser.choice(b"aab") for _ in range(50000))))
    files = {
        "member": one,
        "members": two,
        "lzw": FIXTURES / "lzw" / "large-b16.Z",
        "pack": packed,
        "zip": FIXTURES / "zip" / "deflated.zip",
    }
    made = {}
    for name, path in files.items():
        restored, status, message = restored_by_program(path)
        assert status == 0, message
        made[name] = (path, restored)
    return made


def open_source(path, source):
    """ploda.open of the path itself, or of a file object over it."""
    if source == "path":
        return ploda.open(path)
    return ploda.open(io.BytesIO(pathlib.Path(path).read_bytes()))


def read_in(file, size):
    if size is None:
        return file.read()
    pieces = []
    while piece := file.read(size):
        assert len(piece) <= size
        pieces.append(piece)
    return b"".join(pieces)


@pytest.mark.parametrize("source", ["path", "object"])
@pytest.mark.parametrize("size", [1, 7, 4096, 65536, MiB, None])
@pytest.mark.parametrize("name", ["member", "members", "lzw", "pack", "zip"])
def test_reads_of_every_size_give_what_the_program_restores(inputs, name, size, source):
    path, restored = inputs[name]
    if size == 1 and len(restored) > 200000:
        restored = restored[:200000]
        with open_source(path, source) as file:
            assert b"".join(file.read(1) for _ in range(len(restored))) == restored
            assert file.tell() == len(restored)
        return
    with open_source(path, source) as file:
        assert read_in(file, size) == restored
        assert file.read() == b"" and file.read(10) == b""
        assert file.tell() == len(restored)


def test_readinto_read1_peek_and_lines(inputs):
    path, restored = inputs["members"]
    with ploda.open(path) as file:
        gathered = bytearray()
        buffer = bytearray(100003)
        view = memoryview(buffer)
        turn = 0
        while True:
            ahead = file.peek()
            assert ahead == b"" or restored[len(gathered):].startswith(ahead)
            assert file.tell() == len(gathered)
            turn += 1
            if turn % 3 == 0:
                piece = file.read1(5000)
                assert 0 < len(piece) <= 5000 or piece == b""
            elif turn % 3 == 1:
                piece = bytes(view[: file.readinto(buffer)])
            else:
                piece = bytes(view[: file.readinto1(view[:777])])
            if not piece:
                break
            gathered += piece
        assert gathered == restored
    lines = io.BytesIO(restored).readlines()
    with ploda.open(path) as file:
        assert (file.readline(), file.readline(5), file.readline(0)) == (lines[0], lines[1][:5], b"")
        assert file.readline() == lines[1][5:]
    with ploda.open(path) as file:
        assert list(file) == lines
    with ploda.open(path) as file:
        assert file.readlines() == lines


@pytest.mark.parametrize("newline", [None, "", "\n", "\r\n"])
@pytest.mark.parametrize("encoding", ["utf-8", "latin-1"])
def test_text_mode_reads_lines(tmp_path, newline, encoding):
    words = "naïve café\r\nzweite Zeile\nthird\rfourth\r\n" * 5000
    path = tmp_path / "text.pd"
    path.write_bytes(run_program("-c", stdin=words.encode(encoding)).stdout)
    expected = io.TextIOWrapper(io.BytesIO(words.encode(encoding)), encoding=encoding, newline=newline)
    with ploda.open(path, "rt", encoding=encoding, newline=newline) as file:
        assert list(file) == list(expected)
    with ploda.open(path, "rt", encoding=encoding, newline=newline) as file:
        first = file.readline()
        assert first + file.read() == io.TextIOWrapper(
            io.BytesIO(words.encode(encoding)), encoding=encoding, newline=newline).read()


@pytest.mark.parametrize("source", ["path", "object"])
def test_seek_forwards_and_back(inputs, source):
    path, restored = inputs["members"]
    steps = [(1000, 0, 10), (3, 1, 100), (0, 0, 5), (len(restored) - 4, 0, 10), (2000, 0, 1),
             (-500, 1, 20), (len(restored) + 10, 0, 10)]
    with open_source(path, source) as file:
        assert file.seekable()
        for offset, whence, size in steps:
            target = offset + (file.tell() if whence == 1 else 0)
            landed = min(target, len(restored))
            assert file.seek(offset, whence) == landed
            assert file.tell() == landed
            assert file.read(size) == restored[landed:landed + size]
        with pytest.raises(ValueError):
            file.seek(0, io.SEEK_END)
        with pytest.raises(ValueError):
            file.seek(-1)


def test_seek_back_needs_a_seekable_source(inputs):
    path, restored = inputs["member"]

    class Forward(io.RawIOBase):
        def __init__(self, data):
            self.data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, b):
            return self.data.readinto(b)

    with ploda.open(Forward(path.read_bytes())) as file:
        assert not file.seekable()
        file.seek(5000)
        assert file.read(10) == restored[5000:5010]
        with pytest.raises(io.UnsupportedOperation):
            file.seek(10)


WRITE_CASES = [(1, 1), (5, 1), (9, 1), (1, 8), (5, 8), (9, 8)]


@pytest.mark.parametrize("piece", [1, 1000, 65536, 3 * MiB])
@pytest.mark.parametrize("level,threads", WRITE_CASES)
def test_writing_in_pieces_gives_the_member_of_the_whole(tmp_path, text, level, threads, piece):
    data = text[:50000] if piece == 1 else text
    program_member = run_program(f"-{level}c", stdin=data).stdout
    mtime = int.from_bytes(program_member[4:8], "little")
    path = tmp_path / "out.pd"
    with ploda.open(path, "wb", level=level, threads=threads, mtime=mtime) as file:
        for at in range(0, len(data), piece):
            assert file.write(memoryview(data)[at:at + piece]) == len(data[at:at + piece])
        assert file.tell() == len(data)
    assert path.read_bytes() == program_member
    assert ploda.compress(data, level=level, threads=threads, mtime=mtime) == program_member


def test_writing_takes_any_bytes_like_and_file_objects(text):
    import array

    numbers = array.array("I", range(100000))
    pieces = [b"bytes ", bytearray(b"bytearray "), memoryview(b"view "), numbers, text]
    whole = b"".join(bytes(p) for p in pieces)
    target = io.BytesIO()
    file = ploda.open(target, "wb", threads=1, mtime=7)
    for piece in pieces:
        file.write(piece)
    file.flush()
    so_far = target.getvalue()  # what is compressed so far is handed on
    assert len(so_far) > 0
    file.close()
    assert not target.closed
    assert target.getvalue() == ploda.compress(whole, mtime=7)
    assert target.getvalue().startswith(so_far)
    assert run_program("-dc", stdin=target.getvalue()).stdout == whole
    with ploda.open(io.BytesIO(target.getvalue())) as back:
        assert back.read() == whole


def test_text_mode_writes(tmp_path):
    words = "first line\nzweite Zeile – grüß\n" * 1000
    path = tmp_path / "text.pd"
    with ploda.open(path, "wt", encoding="utf-8", newline="\r\n") as file:
        file.write(words)
    assert run_program("-dc", path).stdout == words.replace("\n", "\r\n").encode("utf-8")


def test_append_adds_a_member_and_exclusive_refuses(tmp_path, text):
    path = tmp_path / "two.pd"
    with ploda.open(path, "xb") as file:
        file.write(text[:200000])
    with ploda.open(path, "ab", level=9) as file:
        file.write(b"and more\n")
    assert path.read_bytes() == ploda.compress(text[:200000]) + ploda.compress(b"and more\n", level=9)
    assert run_program("-dc", path).stdout == text[:200000] + b"and more\n"
    with ploda.open(path) as file:
        assert file.read() == text[:200000] + b"and more\n"
    with pytest.raises(FileExistsError):
        ploda.open(path, "x")


def damaged_inputs(member):
    """name -> (damaged bytes, exception class, code name)."""
    crc_at = len(member) - 8
    flipped_crc = member[:crc_at] + bytes([member[crc_at] ^ 1]) + member[crc_at + 1:]
    length_at = len(member) - 4
    wrong_length = member[:length_at] + bytes([member[length_at] ^ 1]) + member[length_at + 1:]
    middle = len(member) // 2
    broken_data = member[:middle] + bytes(b ^ 0x5A for b in member[middle:middle + 64]) + member[middle + 64:]
    return {
        "crc": (flipped_crc, ploda.BadDataError, "PLODA_E_CRC_MISMATCH"),
        "length": (wrong_length, ploda.BadDataError, "PLODA_E_LENGTH_MISMATCH"),
        "data": (broken_data, ploda.BadDataError, None),
        "truncated": (member[: len(member) * 2 // 3], ploda.TruncatedError, "PLODA_E_UNEXPECTED_END"),
        "second truncated": (member + member[:100], ploda.TruncatedError, "PLODA_E_UNEXPECTED_END"),
        "not ploda": (b"plain text, not compressed\n" * 10, ploda.NotPlodaError, "PLODA_E_NOT_RECOGNIZED"),
    }


@pytest.mark.parametrize("size", [4096, MiB, None])
@pytest.mark.parametrize("damage", ["crc", "length", "data", "truncated", "second truncated", "not ploda"])
def test_damage_is_raised_after_the_bytes_before_it(tmp_path, text, damage, size):
    member = run_program("-c", stdin=text[:1500000]).stdout
    damaged, raised, code_name = damaged_inputs(member)[damage]
    path = tmp_path / "damaged.pd"
    path.write_bytes(damaged)
    before, status, message = restored_by_program(path)
    assert status == 1
    gathered = bytearray()
    with ploda.open(path) as file:
        with pytest.raises(raised) as caught:
            if size is None:
                file.read()
            while piece := file.read(size):
                gathered += piece
        if size is not None:
            assert gathered == before
            assert file.tell() == len(before)
        with pytest.raises(raised):  # the file stays failed
            file.read(1)
    assert isinstance(caught.value, ploda.Error)
    if code_name is not None:
        assert caught.value.name == code_name
    assert str(caught.value) in message


def test_warnings_come_at_the_end(tmp_path, text):
    path = tmp_path / "garbage.pd"
    path.write_bytes(run_program("-c", stdin=text[:100000]).stdout + b"\0garbage")
    with ploda.open(path) as file:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert file.read(100000) == text[:100000]
        with pytest.warns(ploda.PlodaWarning, match="trailing garbage"):
            assert file.read() == b""
    with ploda.open(FIXTURES / "zip" / "two_entries.zip") as file:
        with pytest.warns(ploda.PlodaWarning):
            assert file.read() == b"one one one one one\n"


def test_wrong_use_raises_as_io_does(tmp_path, inputs):
    path, _ = inputs["member"]
    file = ploda.open(path)
    file.close()
    file.close()
    for call in (file.read, file.readline, file.peek, file.tell, file.seekable, lambda: file.seek(0), lambda: next(file)):
        with pytest.raises(ValueError):
            call()
    writer = ploda.open(tmp_path / "w.pd", "wb")
    writer.close()
    with pytest.raises(ValueError):
        writer.write(b"x")
    for mode in ("rw", "wbt", "r+", "", "rbb", "U"):
        with pytest.raises(ValueError):
            ploda.open(path, mode)
    with pytest.raises(ValueError):
        ploda.open(path, "rb", encoding="utf-8")
    with pytest.raises(ValueError):
        ploda.open(tmp_path / "w.pd", "wb", level=10)
    with open(tmp_path / "plain", "wb") as write_only, pytest.raises(OSError):
        ploda.open(write_only, "rb")
    with open(path, "rb") as read_only, pytest.raises(OSError):
        ploda.open(read_only, "wb")
    with ploda.open(path) as reader, pytest.raises(io.UnsupportedOperation):
        reader.write(b"x")
    with ploda.open(tmp_path / "w.pd", "wb") as writer, pytest.raises(io.UnsupportedOperation):
        writer.read()
    with pytest.raises(TypeError):
        ploda.open(12.5)


def reset_peak_memory():
    """Starts VmHWM again from the present size where the kernel allows it."""
    try:
        pathlib.Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass


def peak_memory_kb():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A member of about 200 MB of restored data, made by writing, and the
    SHA-256 of that data."""
    path = tmp_path_factory.mktemp("large") / "large.pd"
    base = text_sample(4 * MiB, 3)
    digest = hashlib.sha256()
    with ploda.open(path, "wb", level=1) as file:
        for turn in range(50):
            piece = base[turn * 4096:] + base[:turn * 4096]
            file.write(piece)
            digest.update(piece)
    return path, digest.hexdigest(), 50 * len(base)


def digest_of(file, size=MiB):
    digest = hashlib.sha256()
    count = 0
    while piece := file.read(size):
        digest.update(piece)
        count += len(piece)
    return digest.hexdigest(), count


@pytest.mark.skipif(thread_sanitizer_loaded(), reason="the sanitizer's shadow memory is counted in the peak")
def test_a_large_member_reads_in_bounded_memory(large):
    path, digest, size = large
    reset_peak_memory()
    start = peak_memory_kb()
    with ploda.open(path) as file:
        assert digest_of(file) == (digest, size)
    assert peak_memory_kb() - start < 150 * 1024


@pytest.mark.parametrize("threads", [1, 8])
def test_a_large_member_through_a_file_object_on_threads(large, threads):
    path, digest, size = large
    with open(path, "rb") as raw, ploda.open(raw, threads=threads) as file:
        assert digest_of(file, 65536) == (digest, size)
        assert not raw.closed


def test_keyboard_interrupt_stops_a_long_read(large):
    path, _, _ = large

    class Slow(io.RawIOBase):
        """A source giving a few bytes at a time, slowly: a read of it all
        would take hours."""

        def __init__(self):
            self.file = open(path, "rb")

        def readable(self):
            return True

        def readinto(self, b):
            time.sleep(0.01)
            return self.file.readinto(memoryview(b)[:64])

        def close(self):
            self.file.close()
            super().close()

    source = Slow()
    file = ploda.open(source)
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            file.read()
        assert time.monotonic() - began < 30
    finally:
        timer.cancel()
        file.close()
        source.close()


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_a_reader_dropped_unclosed_ends_its_thread(large):
    import gc

    path, _, _ = large
    before = thread_count()
    for _ in range(3):
        file = ploda.open(path)
        assert len(file.read(3 * MiB)) == 3 * MiB
        assert thread_count() > before
        del file
        gc.collect()
    deadline = time.monotonic() + 30
    while thread_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert thread_count() == before


def test_the_path_is_closed_and_a_file_object_is_not(tmp_path, inputs):
    path, restored = inputs["member"]
    with ploda.open(path) as file:
        assert file.name == str(path)
        descriptor = file.fileno()
    with pytest.raises(OSError):
        os.fstat(descriptor)
    for name in (os.fsencode(path), str(path), path):
        with ploda.open(name) as file:
            assert file.read(10) == restored[:10]
    raw = open(path, "rb")
    with ploda.open(raw) as file:
        assert file.read(10) == restored[:10]
    assert not raw.closed
    raw.close()


def counting_thread():
    """A Python thread counting while the test's call runs; stop() ends it
    and gives the count."""
    count = [0]
    running = threading.Event()
    running.set()

    def body():
        while running.is_set():
            count[0] += 1

    thread = threading.Thread(target=body)
    thread.start()

    def stop():
        running.clear()
        thread.join()
        return count[0]

    return stop


def test_other_threads_run_while_coding(large, text):
    path, digest, size = large
    stop = counting_thread()
    with ploda.open(io.BytesIO(), "wb", level=9, threads=1) as file:
        file.write(text * 3)
    assert stop() > 1000
    stop = counting_thread()
    with ploda.open(path, threads=1) as file:
        assert digest_of(file) == (digest, size)
    assert stop() > 1000


def test_closing_from_another_thread_while_reading(large):
    path, _, _ = large
    file = ploda.open(path, threads=1)
    outcome = []

    def read():
        try:
            while file.read(4096):
                pass
            outcome.append("end")
        except ValueError:
            outcome.append("closed")

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.05)
    file.close()
    reader.join()
    assert outcome in (["closed"], ["end"])


def test_a_failing_file_object_raises_its_error(inputs, text):
    path, restored = inputs["member"]

    class Failing(io.RawIOBase):
        """Gives the first bytes of data, then fails as a disk would."""

        def __init__(self, data, good):
            self.data = io.BytesIO(data)
            self.good = good

        def readable(self):
            return True

        def writable(self):
            return True

        def readinto(self, b):
            if self.data.tell() >= self.good:
                raise OSError(5, "the disk failed")
            return self.data.readinto(memoryview(b)[: self.good - self.data.tell()])

        def write(self, b):
            if self.data.tell() + len(b) > self.good:
                raise OSError(28, "the disk is full")
            return self.data.write(b)

    # On one thread the decoder restores what it has read before it reads again.
    with ploda.open(Failing(path.read_bytes(), 100000), threads=1) as file:
        gathered = bytearray()
        with pytest.raises(OSError, match="the disk failed"):
            while piece := file.read(4096):
                gathered += piece
        assert len(gathered) > 0 and restored.startswith(gathered)
        with pytest.raises(OSError, match="the disk failed"):  # the same failure again
            file.read(1)
    file = ploda.open(Failing(b"", 100000), "wb", threads=1)
    with pytest.raises(OSError, match="the disk is full"):
        file.write(text)
        file.close()
    with pytest.raises(OSError, match="the disk is full"):  # the member stays unfinished
        file.close()
