// compress, decompress and members: whole inputs at one call. The coding runs
// with the GIL released; a long call runs on a thread of its own while the
// caller's thread wakes every 50 ms to run Python's signal handlers, and a
// KeyboardInterrupt (or any exception they raise) ends the coding through its
// source and sink.
#include "bindings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ploda/ploda.h>

#include "errors.h"
#include "restore.h"

namespace py = pybind11;

namespace ploda_python {

namespace {

// Inputs from this size on are coded on a thread of their own, so that the
// caller can watch for signals; smaller ones take too little time to matter.
constexpr size_t WATCHED_FROM = 1 << 20;
constexpr std::chrono::milliseconds SIGNAL_INTERVAL{50};
// The bytes of a file object taken at one readinto().
constexpr size_t FILE_OBJECT_READ = 1 << 20;
// Deflate data restores to no more than 1032 bytes a byte.
constexpr size_t DEFLATE_MOST_EXPANSION = 1032;

// Ends a coding the caller has given up, from its source or sink: as the
// library's own read or write error, which every one of its threads passes on
// (the caller raises what made it give up instead).
[[noreturn]] void throw_cancelled(ploda::ErrorCode code) {
    throw ploda::Error(code, "interrupted");
}

// The bytes of a bytes-like object, held (not copied) while the coding runs.
class InputBytes {
public:
    explicit InputBytes(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~InputBytes() { PyBuffer_Release(&view_); }
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A memory source that gives up once the caller has.
class CheckedMemorySource final : public ploda::Source {
public:
    CheckedMemorySource(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancel)
        : inner_(bytes), cancel_(cancel) {}
    size_t read(std::uint8_t* place, size_t count) override {
        if (cancel_.load(std::memory_order_relaxed)) throw_cancelled(ploda::ErrorCode::read_failed);
        return inner_.read(place, count);
    }

private:
    ploda::MemorySource inner_;
    const std::atomic<bool>& cancel_;
};

// A file read by its descriptor, without the GIL.
class DescriptorSource final : public ploda::Source {
public:
    DescriptorSource(int descriptor, const std::atomic<bool>& cancel) : descriptor_(descriptor), cancel_(cancel) {}
    ~DescriptorSource() override { ::close(descriptor_); }
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;
    size_t read(std::uint8_t* place, size_t count) override {
        for (;;) {
            if (cancel_.load(std::memory_order_relaxed)) throw_cancelled(ploda::ErrorCode::read_failed);
            const ssize_t got = ::read(descriptor_, place, count);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw ploda::Error(ploda::ErrorCode::read_failed, std::strerror(errno), errno);
        }
    }

private:
    int descriptor_;
    const std::atomic<bool>& cancel_;
};

// A binary file object read through its readinto() (or read()), taking the
// GIL for each read. What it raises is kept, and raised in place of the
// library's read error once the coding has ended.
class FileObjectSource final : public ploda::Source {
public:
    FileObjectSource(py::object file, const std::atomic<bool>& cancel) : file_(std::move(file)), cancel_(cancel) {}
    ~FileObjectSource() override {
        py::gil_scoped_acquire gil;
        file_ = py::object();
    }
    FileObjectSource(const FileObjectSource&) = delete;
    FileObjectSource& operator=(const FileObjectSource&) = delete;
    size_t read(std::uint8_t* place, size_t count) override {
        if (cancel_.load(std::memory_order_relaxed)) throw_cancelled(ploda::ErrorCode::read_failed);
        count = std::min(count, FILE_OBJECT_READ);
        py::gil_scoped_acquire gil;
        try {
            if (py::hasattr(file_, "readinto")) {
                py::object view = py::reinterpret_steal<py::object>(
                    PyMemoryView_FromMemory(reinterpret_cast<char*>(place), static_cast<Py_ssize_t>(count), PyBUF_WRITE));
                if (!view) throw py::error_already_set();
                py::object got = file_.attr("readinto")(view);
                view.attr("release")();
                if (got.is_none()) throw py::value_error("the file object has no data ready (non-blocking)");
                const size_t taken = got.cast<size_t>();
                if (taken > count) throw py::value_error("readinto() returned more bytes than asked for");
                return taken;
            }
            py::object got = file_.attr("read")(count);
            if (got.is_none()) throw py::value_error("the file object has no data ready (non-blocking)");
            char* bytes = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(got.ptr(), &bytes, &length) != 0) throw py::error_already_set();
            if (static_cast<size_t>(length) > count) throw py::value_error("read() returned more bytes than asked for");
            std::memcpy(place, bytes, static_cast<size_t>(length));
            return static_cast<size_t>(length);
        } catch (py::error_already_set&) {
            raised_ = std::current_exception();
        } catch (py::builtin_exception&) {
            raised_ = std::current_exception();
        }
        throw ploda::Error(ploda::ErrorCode::read_failed, "the file object's read failed");
    }
    std::exception_ptr raised() const { return raised_; }

private:
    py::object file_;
    const std::atomic<bool>& cancel_;
    std::exception_ptr raised_;
};

// A large output takes pages of 2 MB where the system has them: the writes
// then meet a small part of the page faults pages of 4 KB cost, which are
// most of the time a restore into fresh memory takes beyond the restore.
void ask_for_large_pages(std::uint8_t* place, size_t size) {
    constexpr std::uintptr_t LARGE_PAGE = 2 << 20;
    if (size < 4 * LARGE_PAGE) return;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(place) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(place) + size) & ~(LARGE_PAGE - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// The output as a bytes object, made before the coding at the size expected
// and filled without the GIL; what does not fit goes on in a vector, joined
// to it at the end.
class BytesSink final : public ploda::Sink {
public:
    BytesSink(size_t expected, const std::atomic<bool>& cancel)
        : bytes_(py::reinterpret_steal<py::object>(
              PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(expected)))),
          cancel_(cancel) {
        if (!bytes_) throw py::error_already_set();
        place_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_.ptr()));
        room_ = expected;
        ask_for_large_pages(place_, room_);
    }
    void write(const std::uint8_t* bytes, size_t count) override {
        if (cancel_.load(std::memory_order_relaxed)) throw_cancelled(ploda::ErrorCode::write_failed);
        const size_t fits = std::min(count, room_ - filled_);
        std::memcpy(place_ + filled_, bytes, fits);
        filled_ += fits;
        if (fits < count) more_.insert(more_.end(), bytes + fits, bytes + count);
    }
    // The bytes object holding everything written (GIL held).
    py::object finish() {
        const size_t filled = filled_;
        if (more_.empty()) {
            if (filled == room_) return std::move(bytes_);
            PyObject* resized = bytes_.release().ptr();
            if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(filled)) != 0) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(resized);
        }
        py::object joined = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(filled + more_.size())));
        if (!joined) throw py::error_already_set();
        char* place = PyBytes_AS_STRING(joined.ptr());
        std::memcpy(place, place_, filled);
        std::memcpy(place + filled, more_.data(), more_.size());
        return joined;
    }

private:
    py::object bytes_;
    const std::atomic<bool>& cancel_;
    std::uint8_t* place_ = nullptr;
    size_t room_ = 0;
    size_t filled_ = 0;
    std::vector<std::uint8_t> more_;
};

// Runs body with the GIL released (GIL held on entry and on return). A long
// call runs on a thread of its own: the caller's thread runs the signal
// handlers every SIGNAL_INTERVAL, and on an exception from one sets cancel,
// waits for the body to end and raises it.
template <class Body>
void run_released(bool long_call, std::atomic<bool>& cancel, Body&& body) {
    if (!long_call) {
        py::gil_scoped_release released;
        body();
        return;
    }
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
    std::exception_ptr thrown;
    std::optional<py::error_already_set> raised;
    {
        py::gil_scoped_release released;
        std::thread worker;
        try {
            worker = std::thread([&] {
                try {
                    body();
                } catch (...) {
                    thrown = std::current_exception();
                }
                std::lock_guard lock(mutex);
                ended = true;
                ended_signal.notify_one();
            });
        } catch (const std::system_error&) {
            body();  // no thread to be had: the call is not watched
            return;
        }
        std::unique_lock lock(mutex);
        while (!ended_signal.wait_for(lock, SIGNAL_INTERVAL, [&] { return ended; })) {
            if (raised) continue;
            lock.unlock();
            {
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() != 0) {
                    raised.emplace();
                    cancel.store(true, std::memory_order_relaxed);
                }
            }
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    if (raised) throw *raised;
    if (thrown) std::rethrow_exception(thrown);
}

// The warnings collected by a coding, as PlodaWarnings (GIL held).
void give_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& text : warnings) warn(text);
}

// A thread count given: 0 (one per available processor) to MAX_THREADS.
unsigned threads_asked(long threads) {
    if (threads < 0 || threads > static_cast<long>(ploda::MAX_THREADS))
        throw py::value_error("threads must be from 0 to " + std::to_string(ploda::MAX_THREADS));
    return static_cast<unsigned>(threads);
}

// The restored size a single member tells in its trailer (modulo 2^32), when
// the input starts as a member and the figure is one its size allows; else a
// start for a growing output.
size_t expected_restored_size(std::span<const std::uint8_t> input) {
    const size_t most = input.size() > SIZE_MAX / DEFLATE_MOST_EXPANSION ? SIZE_MAX
                                                                         : input.size() * DEFLATE_MOST_EXPANSION;
    if (input.size() >= 18 && input[0] == 0x1F && (input[1] == 0x8B || input[1] == 0x9E)) {
        const std::uint8_t* end = input.data() + input.size();
        const size_t stated = size_t{end[-4]} | size_t{end[-3]} << 8 | size_t{end[-2]} << 16 | size_t{end[-1]} << 24;
        if (stated <= most) return stated;
    }
    return std::min(most, input.size() * 4 + 4096);
}

py::bytes compress(py::object data, int level, long threads, long long mtime) {
    if (mtime < 0 || mtime > 0xFFFFFFFFLL) throw py::value_error("mtime must be from 0 to 2**32 - 1");
    if (level < 1 || level > 9) throw py::value_error("level must be from 1 to 9");
    ploda::CompressOptions options;
    options.level = level;
    options.mtime = static_cast<std::uint32_t>(mtime);
    options.threads = threads_asked(threads);
    InputBytes input(data);
    std::atomic<bool> cancel{false};
    CheckedMemorySource source(input.bytes(), cancel);
    BytesSink sink(ploda::compress_bound(input.bytes().size()), cancel);
    run_released(input.bytes().size() >= WATCHED_FROM, cancel, [&] { ploda::compress(source, sink, options); });
    return py::reinterpret_steal<py::bytes>(sink.finish().release());
}

py::bytes decompress(py::object data, long threads) {
    const unsigned thread_count = restore_threads(threads_asked(threads));
    InputBytes input(data);
    std::atomic<bool> cancel{false};
    CheckedMemorySource source(input.bytes(), cancel);
    BytesSink sink(expected_restored_size(input.bytes()), cancel);
    std::vector<std::string> warnings;
    try {
        run_released(input.bytes().size() >= WATCHED_FROM, cancel, [&] {
            const bool small = input.bytes().size() < ploda::threaded_restore_from();
            restore_members(source, sink, restore_options(thread_count, small, true), {}, warnings,
                            [](const ploda::MemberInfo&, const ploda::MemberRecord&) {});
        });
    } catch (...) {
        give_warnings(warnings);
        throw;
    }
    give_warnings(warnings);
    return py::reinterpret_steal<py::bytes>(sink.finish().release());
}

const char* format_name(ploda::Format format) {
    switch (format) {
    case ploda::Format::lzw: return "lzw";
    case ploda::Format::pack: return "pack";
    case ploda::Format::zip_entry: return "zip";
    case ploda::Format::member: break;
    }
    return "member";
}

// Keeps nothing, but gives up once the caller has.
class CheckedNullSink final : public ploda::Sink {
public:
    explicit CheckedNullSink(const std::atomic<bool>& cancel) : cancel_(cancel) {}
    void write(const std::uint8_t*, size_t) override {
        if (cancel_.load(std::memory_order_relaxed)) throw_cancelled(ploda::ErrorCode::write_failed);
    }

private:
    const std::atomic<bool>& cancel_;
};

// What members() gives for one member, before it becomes a Member.
struct Listed {
    bool has_name;
    std::string name;
    ploda::Format format;
    ploda::MemberRecord record;
};

py::list members(py::object from) {
    std::atomic<bool> cancel{false};
    std::optional<InputBytes> input;
    std::unique_ptr<ploda::Source> source;
    FileObjectSource* file_object = nullptr;
    bool long_call = true;
    std::uint64_t size = 0;
    bool size_known = false;
    if (PyObject_CheckBuffer(from.ptr())) {
        input.emplace(from);
        source = std::make_unique<CheckedMemorySource>(input->bytes(), cancel);
        size = input->bytes().size();
        size_known = true;
        long_call = size >= WATCHED_FROM;
    } else if (py::isinstance<py::str>(from) || py::isinstance<py::bytes>(from) || py::hasattr(from, "__fspath__")) {
        py::object path = py::module_::import("os").attr("fsencode")(from);
        const std::string name = path.cast<std::string>();
        int descriptor = -1;
        {
            py::gil_scoped_release released;
            do {
                descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            } while (descriptor < 0 && errno == EINTR);
        }
        if (descriptor < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, from.ptr());
            throw py::error_already_set();
        }
        source = std::make_unique<DescriptorSource>(descriptor, cancel);
        const off_t end = ::lseek(descriptor, 0, SEEK_END);
        if (end >= 0 && ::lseek(descriptor, 0, SEEK_SET) == 0) {
            size = static_cast<std::uint64_t>(end);
            size_known = true;
        }
    } else if (py::hasattr(from, "readinto") || py::hasattr(from, "read")) {
        auto made = std::make_unique<FileObjectSource>(from, cancel);
        file_object = made.get();
        source = std::move(made);
    } else {
        throw py::type_error("members() takes a bytes-like object, a path or a binary file object");
    }
    ploda::ProbeOptions probe;
    probe.read_name = true;
    probe.name_room = 1 << 16;
    // A file object is read on this thread only, where the GIL is to be had.
    const ploda::RestoreOptions restore = restore_options(
        file_object != nullptr ? 1 : restore_threads(0), size_known && size < ploda::threaded_restore_from(), true);
    CheckedNullSink sink(cancel);
    std::vector<std::string> warnings;
    std::vector<Listed> listed;
    try {
        run_released(long_call, cancel, [&] {
            restore_members(*source, sink, restore, probe, warnings,
                            [&](const ploda::MemberInfo& info, const ploda::MemberRecord& record) {
                                listed.push_back({info.has_name, info.name, info.format, record});
                            });
        });
    } catch (...) {
        give_warnings(warnings);
        if (file_object != nullptr && file_object->raised()) std::rethrow_exception(file_object->raised());
        throw;
    }
    give_warnings(warnings);
    py::object member_class = py::module_::import("ploda._ploda").attr("Member");
    py::list result;
    for (const Listed& one : listed) {
        py::object name = py::none();
        if (one.has_name) {
            name = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(one.name.data(), static_cast<Py_ssize_t>(one.name.size())));
            if (!name) throw py::error_already_set();
        }
        const ploda::MemberRecord& r = one.record;
        result.append(member_class(name, r.has_time ? py::object(py::int_(r.time)) : py::none(),
                                   ploda::method_name(r.method), r.compressed_size, r.plain_size,
                                   r.has_crc ? py::object(py::int_(r.crc)) : py::none(), format_name(one.format)));
    }
    return result;
}

}  // namespace

void bind_functions(py::module_& m) {
    py::object member = py::module_::import("collections").attr("namedtuple")(
        "Member", py::make_tuple("name", "mtime", "method", "compressed_size", "uncompressed_size", "crc", "format"),
        py::arg("module") = "ploda");
    member.attr("__doc__") =
        "One member of a compressed input, as `ploda -l -v` lists it.\n\n"
        "name: the stored name (str, None when there is none); mtime: the stored time\n"
        "(seconds since 1970, 0 for none; None for formats without one); method:\n"
        "'deflate', 'stored', 'lzw' or 'pack'; compressed_size: its bytes in the input,\n"
        "header and trailer included; uncompressed_size: the bytes it restores to; crc:\n"
        "the CRC-32 of the restored bytes (checked), None where the format has none;\n"
        "format: 'member', 'lzw', 'pack' or 'zip'.";
    m.attr("Member") = member;

    m.def("compress", &compress, py::arg("data"), py::arg("level") = 5, py::arg("threads") = 0,
          py::arg("mtime") = 0,
          "compress(data, level=5, threads=0, mtime=0) -> bytes\n\n"
          "One ploda member of data (any bytes-like object, read in place): the bytes\n"
          "`ploda -c` writes for the same data, level (1 fastest .. 9 best) and time\n"
          "(mtime, seconds since 1970, 0 for none), with no stored name. threads: the\n"
          "threads to compress on, 0 for one per available processor; the bytes are the\n"
          "same for every count.");
    m.def("decompress", &decompress, py::arg("data"), py::arg("threads") = 0,
          "decompress(data, threads=0) -> bytes\n\n"
          "The restored data of every member of data (any bytes-like object), and of LZW\n"
          "data, pack data or a zip archive's first entry, as `ploda -dc` restores it.\n"
          "Damage raises BadDataError, an input in no known format NotPlodaError, one\n"
          "that ends too soon TruncatedError (an EOFError); what the program reports as a\n"
          "warning (trailing garbage, further zip entries) is a PlodaWarning. threads:\n"
          "0 for one per available processor from four on (one below, as in the\n"
          "program); large members restore on threads.");
    m.def("members", &members, py::arg("source"),
          "members(source) -> list[Member]\n\n"
          "The members of source, a bytes-like object, a path (str, bytes, os.PathLike)\n"
          "or a binary file object read from where it stands: each restored and checked\n"
          "(nothing kept), and listed as a Member. Raises what decompress() raises.");
}

}  // namespace ploda_python
