// The C interface over the C++ one: every exception is caught here and
// returned as its code. Each stream owns its coder and the output it holds
// for the caller's next calls.
#include "ploda/ploda_c.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "coders.h"

// The segmented build keeps no object over 64 KB, which a stream's held
// output may exceed: it has no C interface.
#if !defined(MAXSEG_64K)

namespace {

// What one call of a stream takes from its input at most, so that what it
// releases while out is full stays small.
constexpr size_t STREAM_PIECE = 32768;

int code_of(ploda::ErrorCode code) { return -static_cast<int>(code); }

// Runs body and turns what it throws into a code.
template <class Body>
int guarded(Body body) noexcept {
    try {
        body();
        return PLODA_OK;
    } catch (const ploda::Error& error) {
        return code_of(error.code());
    } catch (const std::bad_alloc&) {
        return PLODA_E_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return PLODA_E_OUT_OF_MEMORY;
    } catch (const std::system_error&) {
        // A thread that could not be started: the system's resources ran out.
        return PLODA_E_OUT_OF_MEMORY;
    } catch (const std::logic_error&) {
        return PLODA_E_INVALID_ARGUMENT;
    } catch (...) {
        return PLODA_E_OUT_OF_MEMORY;
    }
}

bool buffers_valid(const ploda_out_buffer* out, const ploda_in_buffer* in) {
    return out != nullptr && in != nullptr && out->pos <= out->size && in->pos <= in->size &&
           (out->dst != nullptr || out->size == 0) && (in->src != nullptr || in->size == 0);
}

// Output a stream has made and the caller has not yet taken.
struct HeldOutput {
    std::vector<std::uint8_t> bytes;
    size_t from = 0;

    size_t size() const { return bytes.size() - from; }
    void give(ploda_out_buffer& out) {
        const size_t piece = std::min(size(), out.size - out.pos);
        if (piece > 0) std::memcpy(static_cast<std::uint8_t*>(out.dst) + out.pos, bytes.data() + from, piece);
        out.pos += piece;
        from += piece;
        if (from == bytes.size()) {
            bytes.clear();
            from = 0;
        }
    }
};

std::span<const std::uint8_t> next_piece(const ploda_in_buffer& in) {
    const size_t piece = std::min(in.size - in.pos, STREAM_PIECE);
    return {static_cast<const std::uint8_t*>(in.src) + in.pos, piece};
}

// One call of a stream: the output held goes out first; then pieces of in are
// written, and with end the input is finished once, until output is held
// again or nothing is left to do. A failure is kept: every later call gives it.
template <typename Stream, typename Write, typename Finish>
int pump(Stream* s, ploda_out_buffer* out, ploda_in_buffer* in, int end, size_t* remaining, Write write,
         Finish finish) {
    if (remaining != nullptr) *remaining = 0;
    if (s == nullptr || !buffers_valid(out, in)) return PLODA_E_INVALID_ARGUMENT;
    if (s->failure != PLODA_OK) return s->failure;
    const int result = guarded([&] {
        s->held.give(*out);
        while (s->held.size() == 0) {
            if (in->pos < in->size) {
                const std::span<const std::uint8_t> piece = next_piece(*in);
                write(piece);
                in->pos += piece.size();
            } else if (end == 0 || !finish()) {
                break;
            }
            s->held.give(*out);
        }
    });
    if (result != PLODA_OK) {
        s->failure = result;
        s->held = {};
    }
    if (remaining != nullptr) *remaining = s->held.size();
    return result;
}

}  // namespace

struct ploda_cstream {
    ploda::CompressOptions options;
    HeldOutput held;
    ploda::VectorSink sink{held.bytes};
    std::unique_ptr<ploda::Compressor> member;  // the member being made, or the last one
    bool member_finished = false;
    int failure = PLODA_OK;
};

struct ploda_dstream {
    unsigned threads = 1;  // checked and kept: the push form restores on the caller's terms
    HeldOutput held;
    ploda::VectorSink sink{held.bytes};
    ploda::Decompressor restore{&sink};
    bool complete = false;
    int failure = PLODA_OK;
};

extern "C" {

size_t ploda_compress_bound(size_t size) { return ploda::compress_bound(size); }

int ploda_compress(void* dst, size_t capacity, const void* src, size_t size, int level, size_t* written) {
    if (written != nullptr) *written = 0;
    if ((dst == nullptr && capacity > 0) || (src == nullptr && size > 0) || written == nullptr)
        return PLODA_E_INVALID_ARGUMENT;
    return guarded([&] {
        ploda::MemorySource source({static_cast<const std::uint8_t*>(src), size});
        ploda::SpanSink sink({static_cast<std::uint8_t*>(dst), capacity});
        ploda::compress(source, sink, {.level = level});
        *written = sink.filled();
    });
}

int ploda_decompress(void* dst, size_t capacity, const void* src, size_t size, size_t* written) {
    if (written != nullptr) *written = 0;
    if ((dst == nullptr && capacity > 0) || (src == nullptr && size > 0) || written == nullptr)
        return PLODA_E_INVALID_ARGUMENT;
    return guarded([&] {
        *written = ploda::decompress({static_cast<const std::uint8_t*>(src), size},
                                     {static_cast<std::uint8_t*>(dst), capacity});
    });
}

const char* ploda_error_name(int code) {
    switch (code) {
    case PLODA_OK: return "PLODA_OK";
#define PLODA_ERROR(NAME, name, number, description) \
    case -(number): return "PLODA_E_" #NAME;
#include "ploda/ploda_errors.h"
#undef PLODA_ERROR
    }
    return nullptr;
}

const char* ploda_version(void) { return PLODA_VERSION; }

// ---------------------------------------------------------------------------
// Compression stream

ploda_cstream* ploda_cstream_create(void) { return new (std::nothrow) ploda_cstream; }

void ploda_cstream_free(ploda_cstream* s) { delete s; }

int ploda_cstream_set_level(ploda_cstream* s, int level) {
    if (s == nullptr) return PLODA_E_INVALID_ARGUMENT;
    return guarded([&] {
        check_level(level);
        s->options.level = level;
    });
}

int ploda_cstream_set_threads(ploda_cstream* s, unsigned threads) {
    if (s == nullptr) return PLODA_E_INVALID_ARGUMENT;
    return guarded([&] {
        check_threads(threads);
        s->options.threads = threads == 0 ? ploda::available_processors() : threads;
    });
}

int ploda_cstream_set_time(ploda_cstream* s, uint32_t mtime) {
    if (s == nullptr) return PLODA_E_INVALID_ARGUMENT;
    s->options.mtime = mtime;
    return PLODA_OK;
}

int ploda_cstream_compress(ploda_cstream* s, ploda_out_buffer* out, ploda_in_buffer* in, int end,
                           size_t* remaining) {
    return pump(
        s, out, in, end, remaining,
        [s](std::span<const std::uint8_t> piece) {
            if (s->member_finished) {
                s->member.reset();
                s->member_finished = false;
            }
            if (!s->member) s->member = std::make_unique<ploda::Compressor>(s->sink, s->options);
            s->member->write(piece);
        },
        [s] {
            if (s->member_finished) return false;
            if (!s->member) s->member = std::make_unique<ploda::Compressor>(s->sink, s->options);
            s->member->finish();
            s->member_finished = true;
            return true;
        });
}

// ---------------------------------------------------------------------------
// Restoring stream

ploda_dstream* ploda_dstream_create(void) {
    try {
        return new ploda_dstream;
    } catch (...) {
        return nullptr;
    }
}

void ploda_dstream_free(ploda_dstream* s) { delete s; }

int ploda_dstream_set_threads(ploda_dstream* s, unsigned threads) {
    if (s == nullptr) return PLODA_E_INVALID_ARGUMENT;
    return guarded([&] {
        check_threads(threads);
        s->threads = threads;
    });
}

int ploda_dstream_decompress(ploda_dstream* s, ploda_out_buffer* out, ploda_in_buffer* in, int end,
                             size_t* remaining) {
    return pump(
        s, out, in, end, remaining,
        [s](std::span<const std::uint8_t> piece) {
            s->complete = false;
            s->restore.write(piece);
        },
        [s] {
            if (s->complete) return false;
            s->restore.finish();
            s->complete = true;
            return true;
        });
}

}  // extern "C"

#endif  // !MAXSEG_64K
