"""ploda.open and ploda.PlodaFile: .pd files read and written as streams.

Reading restores on a thread of the module's own, a bounded stretch of
restored bytes ahead of the caller, so memory stays small whatever the size;
writing streams one member. The work is done in ploda._ploda with the GIL
released.
"""

import builtins
import io
import os

from . import _ploda

__all__ = ["PlodaFile", "open"]

_READ, _WRITE = "r", "w"
# The mode letters PlodaFile takes, and how it opens a path for each.
_PATH_MODES = {"r": "rb", "rb": "rb", "w": "wb", "wb": "wb", "a": "ab", "ab": "ab", "x": "xb", "xb": "xb"}


def open(file, mode="rb", level=5, threads=0, mtime=0, encoding=None, errors=None, newline=None):
    """Open a .pd file in binary or text mode; returns a PlodaFile or an io.TextIOWrapper.

    file is a path (str, bytes or os.PathLike) or a binary file object to read
    from or write to. mode is "rb" (or "r"), "wb" ("w"), "ab" ("a": a new member
    after what the file holds) or "xb" ("x": the file must not exist), or a
    text mode "rt", "wt", "at", "xt", where encoding, errors and newline are
    those of io.TextIOWrapper. level (1 fastest .. 9 best), threads and mtime
    (the time stored in the member, 0 for none) are for writing; threads also
    restores on threads (0: one per available processor, from four on).
    """
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {type(mode).__name__}")
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
        binary_mode = mode.replace("t", "")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
        binary_mode = mode
    binary = PlodaFile(file, binary_mode, level=level, threads=threads, mtime=mtime)
    if "t" in mode:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    return binary


class PlodaFile(io.BufferedIOBase):
    """A .pd file (or LZW, pack or zip data, for reading) as a binary stream.

    Reading gives the data of every member in turn, restored ahead of the
    caller on a thread of its own (threads: restore on threads, 0 for one per
    available processor from four on); seek() goes forwards by reading and
    backwards by restoring again from the start (a file object given must then
    be seekable); tell() is the position in the restored data. A damaged input
    raises its ploda.Error where the damage is: the bytes before it are given
    first (a read(n) that meets it returns them and the next call raises),
    warnings (trailing garbage, ...) come as PlodaWarning at the end.

    Writing makes one member of everything written (level, threads and mtime as
    for ploda.compress, with the same bytes); flush() hands on what is
    compressed so far and close() ends the member. Mode "ab" adds the member
    after what the file holds.

    A file opened from a path is closed with the PlodaFile; a file object given
    is left open.
    """

    def __init__(self, file, mode="rb", *, level=5, threads=0, mtime=0):
        # What close() looks at, also when this fails.
        self._reader = self._writer = None
        self._owns_file = False
        if mode not in _PATH_MODES:
            raise ValueError(f"Invalid mode: {mode!r}")
        self._mode = _READ if mode.startswith("r") else _WRITE
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
            raise ValueError(f"threads must be a whole number from 0, not {threads!r}")
        if self._mode == _WRITE:
            if isinstance(level, bool) or not isinstance(level, int) or not 1 <= level <= 9:
                raise ValueError(f"level must be from 1 to 9, not {level!r}")
            if isinstance(mtime, bool) or not isinstance(mtime, int) or not 0 <= mtime < 1 << 32:
                raise ValueError(f"mtime must be from 0 to 2**32 - 1, not {mtime!r}")
        self._threads = threads
        if isinstance(file, (str, bytes, os.PathLike)):
            self._file = builtins.open(file, _PATH_MODES[mode], buffering=0)
            self._owns_file = True
            self._descriptor = self._file.fileno()
            self.name = self._file.name
        elif hasattr(file, "read" if self._mode == _READ else "write"):
            self._file = file
            self._owns_file = False
            self._descriptor = -1
            usable = getattr(file, "readable" if self._mode == _READ else "writable", None)
            if usable is not None and not usable():
                what = "readable" if self._mode == _READ else "writable"
                raise io.UnsupportedOperation(f"the file object is not {what}")
            name = getattr(file, "name", None)
            if isinstance(name, (str, bytes)):
                self.name = name
        else:
            raise TypeError(f"file must be a path or a file object, not {type(file).__name__}")
        try:
            if self._mode == _READ:
                self._start = self._file.tell() if self._rewindable() else 0
                self._reader = _ploda._Reader(self._file, self._descriptor, threads)
            else:
                self._writer = _ploda._Writer(self._file, self._descriptor, level, threads, mtime)
        except BaseException:
            if self._owns_file:
                self._file.close()
            raise

    @property
    def mode(self):
        """"rb" for reading, "wb" for writing (also when opened with "ab" or "xb")."""
        return "rb" if self._mode == _READ else "wb"

    def _rewindable(self):
        seekable = getattr(self._file, "seekable", None)
        return seekable is not None and seekable()

    def _check_reading(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if self._mode != _READ:
            raise io.UnsupportedOperation("not open for reading")

    def _check_writing(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        if self._mode != _WRITE:
            raise io.UnsupportedOperation("not open for writing")

    def readable(self):
        """True when open for reading."""
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return self._mode == _READ

    def writable(self):
        """True when open for writing."""
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return self._mode == _WRITE

    def seekable(self):
        """True when reading from a seekable source: seek() may then go backwards."""
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return self._mode == _READ and self._rewindable()

    def fileno(self):
        """The descriptor of the underlying file."""
        return self._file.fileno()

    def read(self, size=-1):
        """Up to size restored bytes (all that remain when size is negative or None); b"" at the end."""
        self._check_reading()
        return self._reader.read(-1 if size is None else size)

    def read1(self, size=-1):
        """Up to size bytes of what is restored already, waiting only while none is; b"" at the end."""
        self._check_reading()
        return self._reader.read1(-1 if size is None else size)

    def readinto(self, b):
        """Fills the writable buffer b (fewer bytes only at the end); returns the count."""
        self._check_reading()
        return self._reader.readinto(b, True)

    def readinto1(self, b):
        """Fills b with what is restored already, waiting only while none is; returns the count."""
        self._check_reading()
        return self._reader.readinto(b, False)

    def peek(self, size=0):
        """Restored bytes from the position on, without taking them (at least one unless at the end)."""
        self._check_reading()
        return self._reader.peek()

    def readline(self, size=-1):
        """One line with its b"\\n", at most size bytes when size is not negative."""
        self._check_reading()
        return self._reader.readline(-1 if size is None else size)

    def __iter__(self):
        self._check_reading()
        return self

    def __next__(self):
        # The reader checks that it is open itself: a line costs one call.
        try:
            line = self._reader.readline(-1)
        except AttributeError:
            self._check_reading()
            raise
        if not line:
            raise StopIteration
        return line

    def tell(self):
        """The position in the restored data (reading) or the bytes written so far (writing)."""
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return (self._reader or self._writer).tell()

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to a position in the restored data: forwards by reading, backwards by restoring again.

        whence is io.SEEK_SET or io.SEEK_CUR (the end is not known without
        restoring everything); returns the new position, which stops at the
        end of the data.
        """
        self._check_reading()
        if whence == io.SEEK_CUR:
            offset += self._reader.tell()
        elif whence != io.SEEK_SET:
            raise ValueError("seek from the end is not supported")
        if offset < 0:
            raise ValueError(f"negative seek position {offset}")
        if offset < self._reader.tell():
            if not self._rewindable():
                raise io.UnsupportedOperation("seeking backwards needs a seekable file")
            self._reader.close()
            self._file.seek(self._start)
            self._reader = _ploda._Reader(self._file, self._descriptor, self._threads)
        self._reader.skip(offset - self._reader.tell())
        return self._reader.tell()

    def write(self, b):
        """Compresses the bytes-like b into the member; returns its length in bytes."""
        self._check_writing()
        return self._writer.write(b)

    def flush(self):
        """Hands on to the file what is compressed so far (the member stays open), and flushes it."""
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        # IOBase.close() flushes too, once the member has ended.
        if self._writer is not None and not self._writer.closed:
            self._writer.flush()
            flush = getattr(self._file, "flush", None)
            if flush is not None:
                flush()

    def close(self):
        """Ends the member (writing) or stops the restore (reading); closes a file opened from a path."""
        if self.closed:
            return
        try:
            if self._writer is not None:
                self._writer.close()
                flush = getattr(self._file, "flush", None)
                if flush is not None and not self._owns_file:
                    flush()
            elif self._reader is not None:
                self._reader.close()
        finally:
            try:
                if self._owns_file:
                    self._file.close()
            finally:
                # The closed reader or writer stays: a call racing this one
                # from another thread gets its ValueError.
                super().close()

    def __repr__(self):
        name = getattr(self, "name", None)
        shown = f" {name!r}" if name is not None else ""
        return f"<ploda.PlodaFile{shown} mode={self.mode!r}>"
