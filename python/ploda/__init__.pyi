import os
from typing import NamedTuple, Protocol

from _typeshed import ReadableBuffer as _Buffer  # any bytes-like object

from ._file import PlodaFile as PlodaFile, open as open

__version__: str

class _BinaryReader(Protocol):
    def readinto(self, buffer: bytearray | memoryview, /) -> int | None: ...

class Member(NamedTuple):
    name: str | None
    mtime: int | None
    method: str
    compressed_size: int
    uncompressed_size: int
    crc: int | None
    format: str

class Error(OSError):
    code: int
    name: str
    offset: int | None

class BadDataError(Error): ...
class NotPlodaError(Error): ...
class TruncatedError(Error, EOFError): ...
class PlodaWarning(UserWarning): ...

def compress(data: _Buffer, level: int = 5, threads: int = 0, mtime: int = 0) -> bytes: ...
def decompress(data: _Buffer, threads: int = 0) -> bytes: ...
def members(source: _Buffer | str | bytes | os.PathLike[str] | os.PathLike[bytes] | _BinaryReader) -> list[Member]: ...
