// What the member probe and the decoders observe without ending the run: each
// note is a kind and its values; the caller words them (the program its own
// messages, decompress() its warnings) and decides what they mean for it.
#pragma once

#include <cstdint>
#include <vector>

#include "ploda/ploda.h"

namespace ploda {

// NoteKind and Note are public (ploda.h).
using Notes = std::vector<Note>;

}  // namespace ploda
