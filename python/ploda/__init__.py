"""ploda: compress into ploda members and restore them, on every core.

compress() and decompress() take whole inputs at one call, members() lists the
members of a .pd file, open() reads and writes .pd files as streams. Restoring
also reads LZW data (.Z), pack data (.z) and a zip archive's first entry.
"""

from ._ploda import (
    BadDataError,
    Error,
    Member,
    NotPlodaError,
    PlodaWarning,
    TruncatedError,
    __version__,
    compress,
    decompress,
    members,
)

try:
    from ._file import PlodaFile, open
except ModuleNotFoundError as missing:  # the file objects are not built in
    if missing.name != __name__ + "._file":
        raise

__all__ = [
    "BadDataError",
    "Error",
    "Member",
    "NotPlodaError",
    "PlodaFile",
    "PlodaWarning",
    "TruncatedError",
    "compress",
    "decompress",
    "members",
    "open",
]
