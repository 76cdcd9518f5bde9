// The decoders' input cursor and output window, and the name helpers. Each
// cursor and window owns its buffer; nothing here is shared between objects.
#include "util.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "crc32.h"

namespace ploda {

// Buffers what the decoders read and write. On the input side the unread bytes are
// buffer[position, length). Refilling, looking ahead and feeding move the bytes still needed to
// the front and append new ones behind them, raising count by what came in, so that count less the
// unread bytes is the input offset. On the output side bytes gather in the window until it is
// drained, where the CRC and count are taken.
void throw_out_of_memory() { throw Error(ErrorCode::out_of_memory, "out of memory"); }

// ---------------------------------------------------------------------------
// Input cursor

InputCursor::InputCursor(Source& input)
    : source(input),
      buffer(new (std::nothrow) uint8_t[INPUT_BUFFER_SIZE + INPUT_BUFFER_SLACK]()),
      storage_(buffer) {
    if (buffer == nullptr) throw_out_of_memory();
}

size_t InputCursor::read_source(uint8_t* place, size_t wanted) {
    throw_if_failed();
    try {
        return source.read(place, wanted);
    } catch (...) {
        // Whatever the source throws, its read failing or its caller giving
        // up, is kept and met again after the bytes read before it.
        failure_ = std::current_exception();
        throw;
    }
}

// Unread bytes are dropped, so position has to be at length, with at least keep bytes before it.
// With keep 3 and 100 new bytes, length becomes 103, position 4 and count grows by 100: the kept
// bytes are not counted twice.
int InputCursor::refill_keeping(unsigned keep) {
    if (open) throw InputWanted{};
    if (keep > 0) std::memmove(buffer, buffer + position - keep, keep);
    position = static_cast<BufferIndex>(keep);
    length = static_cast<BufferIndex>(keep);
    unsigned gathered = keep;
    while (gathered < INPUT_BUFFER_SIZE) {
        size_t got;
        try {
            got = read_source(buffer + gathered, INPUT_BUFFER_SIZE - gathered);
        } catch (...) {
            // Bytes read before a failure are delivered; the next refill meets it again.
            if (gathered == keep) throw;
            break;
        }
        if (got == 0) break;
        gathered += static_cast<unsigned>(got);
    }
    // Nothing new came: position and length both stand at keep, so the cursor reads as empty while
    // the kept bytes can still be given back.
    if (gathered == keep) throw Error::at(ErrorCode::unexpected_end, "unexpected end of file", count);
    length = static_cast<BufferIndex>(gathered);
    count += gathered - keep;
    position = static_cast<BufferIndex>(keep + 1);
    return buffer[keep];
}

bool InputCursor::ahead(unsigned wanted) {
    unsigned available = length - position;
    if (available >= wanted) return true;
    if (open) throw InputWanted{};
    // Unread bytes move to the front; a refill would discard them.
    std::memmove(buffer, buffer + position, available);
    position = 0;
    while (available < wanted && available < INPUT_BUFFER_SIZE) {
        size_t got;
        try {
            got = read_source(buffer + available, INPUT_BUFFER_SIZE - available);
        } catch (...) {
            // Not knowing what follows is no end of the input.
            length = static_cast<BufferIndex>(available);
            throw;
        }
        if (got == 0) break;
        available += static_cast<unsigned>(got);
        count += got;
    }
    length = static_cast<BufferIndex>(available);
    return available >= wanted;
}

// With keep 8, position 100 and length 120, the 28 bytes from 92 on move to the front, leaving
// position 8 and length 28. Length and count follow each read, so bytes gathered before a false
// stay readable.
bool InputCursor::gather(unsigned keep, unsigned wanted) {
    if (open) return unsigned(length - position) >= wanted;
    const unsigned from = position - keep;
    const unsigned kept = length - from;
    std::memmove(buffer, buffer + from, kept);
    position = static_cast<BufferIndex>(keep);
    length = static_cast<BufferIndex>(kept);
    while (unsigned(length - position) < wanted) {
        size_t got;
        try {
            got = read_source(buffer + length, INPUT_BUFFER_SIZE - length);
        } catch (...) {
            return false;
        }
        if (got == 0) return false;
        length = static_cast<BufferIndex>(length + got);
        count += got;
    }
    return true;
}

uint32_t InputCursor::next_word32() {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= uint32_t(next_byte()) << shift;
    return value;
}

// Goes around the buffer: unread bytes in it have to be used first, or the data would come out of
// order.
size_t InputCursor::read_some(uint8_t* place, size_t wanted) {
    if (open) throw InputWanted{};
    const size_t got = read_source(place, wanted);
    count += got;
    return got;
}

size_t InputCursor::feed(const uint8_t* bytes, size_t offered) {
    constexpr unsigned GIVEN_BACK = 8;
    // The bytes kept start at the earlier of mark and eight before position: with position 100 and
    // mark 95 that is 92, so position becomes 8 and mark 3. A mark of 0 holds everything in place.
    const unsigned from = std::min<unsigned>(mark, position > GIVEN_BACK ? position - GIVEN_BACK : 0);
    if (from > 0) {
        std::memmove(buffer, buffer + from, length - from);
        position = static_cast<BufferIndex>(position - from);
        length = static_cast<BufferIndex>(length - from);
        mark = static_cast<BufferIndex>(mark - from);
    }
    const size_t taken = std::min<size_t>(offered, INPUT_BUFFER_SIZE - length);
    if (taken > 0) std::memcpy(buffer + length, bytes, taken);
    length = static_cast<BufferIndex>(length + taken);
    count += taken;
    return taken;
}

// ---------------------------------------------------------------------------
// Output window

OutputWindow::OutputWindow()
    : bytes(new (std::nothrow) uint8_t[WINDOW_BYTES + WINDOW_MARGIN]()), storage_(bytes) {
    if (bytes == nullptr) throw_out_of_memory();
}

void OutputWindow::deliver(const uint8_t* from, size_t length) {
    if (length == 0) return;
    crc = crc32_update(crc, from, length);
    sink->write(from, length);
    // Counted only after the write, so a sink that throws leaves this piece out of count although
    // crc already has it.
    count += length;
}

// Needs fill below WINDOW_SIZE on entry, or no piece would fit. What does not fill the window
// stays in it for a later drain().
void OutputWindow::copy_input(InputCursor& input, uint32_t left) {
    while (left > 0) {
        if (input.position == input.length) {
            bytes[fill++] = static_cast<uint8_t>(input.refill());
            left--;
        } else {
            unsigned piece = input.length - input.position;
            if (piece > left) piece = left;
            if (piece > WINDOW_SIZE - fill) piece = WINDOW_SIZE - fill;
            std::memcpy(bytes + fill, input.buffer + input.position, piece);
            fill = static_cast<BufferIndex>(fill + piece);
            input.position = static_cast<BufferIndex>(input.position + piece);
            left -= piece;
        }
        if (fill == WINDOW_SIZE) drain();
    }
}

}  // namespace ploda
