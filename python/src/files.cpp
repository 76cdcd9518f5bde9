// The file objects' core: a reader restoring on a thread of its own into a
// bounded ring of restored bytes, and a writer streaming one member. Each
// object owns its thread, ring, coder and the descriptor or file object it
// reads or writes; ploda.PlodaFile (_file.py) builds on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include <ploda/ploda.h>

#include "bindings.h"
#include "errors.h"
#include "restore.h"

namespace py = pybind11;

namespace ploda_python {

namespace {

// Restored bytes held ahead of the reader's caller: enough for the threaded
// restore's spans to flow while the caller copies, small enough to bound memory.
constexpr size_t RING_SIZE = size_t{8} << 20;
// The restore waits for room until this much is free, so that a caller taking
// small amounts (lines) does not wake it for each.
constexpr size_t RING_ROOM_WANTED = RING_SIZE / 4;
// How often a waiting caller takes the GIL to run the signal handlers.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);
// A Python file object is read and written in pieces of this size.
constexpr size_t FILE_OBJECT_PIECE = size_t{1} << 20;
// The bytes of an unbounded read() are gathered in pieces of this size.
constexpr size_t READ_ALL_PIECE = size_t{1} << 20;

const char* const CLOSED_TEXT = "I/O operation on closed file.";

// Thrown by the reader's sink and source to end a restore that is being closed.
struct RestoreStopped {};

// A Python exception from a file object's read or write, carried through
// the library (which may throw it again at later calls) and raised as the
// same exception each time: pybind11's error_already_set is raised once only.
class PythonFailure {
public:
    // GIL held.
    explicit PythonFailure(const py::error_already_set& failure)
        : value_(new py::object(failure.value()), [](py::object* value) {
              py::gil_scoped_acquire gil;
              delete value;
          }) {}
    // GIL held: sets the Python exception.
    void set() const { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value_->ptr())), value_->ptr()); }

private:
    std::shared_ptr<py::object> value_;
};

ploda::Error system_failure(ploda::ErrorCode code, int number) {
    return ploda::Error(code, std::strerror(number), number);
}

// Reads a descriptor the Python file opened; no GIL needed.
class DescriptorSource final : public ploda::Source {
public:
    DescriptorSource(int descriptor, const std::atomic<bool>& stopping) : descriptor_(descriptor), stopping_(stopping) {}
    size_t read(std::uint8_t* place, size_t count) override {
        for (;;) {
            if (stopping_.load(std::memory_order_relaxed)) throw RestoreStopped{};
            const ssize_t got = ::read(descriptor_, place, count);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw system_failure(ploda::ErrorCode::read_failed, errno);
        }
    }

private:
    int descriptor_;
    const std::atomic<bool>& stopping_;
};

// Reads a Python file object (readinto, or read) in large pieces, taking the
// GIL for each.
class FileObjectSource final : public ploda::Source {
public:
    FileObjectSource(py::object file, const std::atomic<bool>& stopping) : file_(std::move(file)), stopping_(stopping) {
        has_readinto_ = py::hasattr(file_, "readinto");
    }
    ~FileObjectSource() override {
        py::gil_scoped_acquire gil;
        file_ = py::object();
    }
    size_t read(std::uint8_t* place, size_t count) override {
        if (held_ == used_) {
            if (count >= FILE_OBJECT_PIECE) return read_file(place, count);
            used_ = 0;
            held_ = read_file(buffer_.get(), FILE_OBJECT_PIECE);
            if (held_ == 0) return 0;
        }
        const size_t given = std::min(count, held_ - used_);
        std::memcpy(place, buffer_.get() + used_, given);
        used_ += given;
        return given;
    }

private:
    size_t read_file(std::uint8_t* place, size_t count) {
        if (stopping_.load(std::memory_order_relaxed) || _Py_IsFinalizing()) throw RestoreStopped{};
        py::gil_scoped_acquire gil;
        try {
            return call_file(place, count);
        } catch (const py::error_already_set& failure) {
            throw PythonFailure(failure);
        }
    }

    // GIL held.
    size_t call_file(std::uint8_t* place, size_t count) {
        if (has_readinto_) {
            py::object view = py::reinterpret_steal<py::object>(
                PyMemoryView_FromMemory(reinterpret_cast<char*>(place), static_cast<Py_ssize_t>(count), PyBUF_WRITE));
            if (!view) throw py::error_already_set();
            py::object got = file_.attr("readinto")(view);
            view.attr("release")();
            if (got.is_none()) throw ploda::Error(ploda::ErrorCode::read_failed, std::strerror(EAGAIN), EAGAIN);
            const auto n = got.cast<Py_ssize_t>();
            if (n < 0 || static_cast<size_t>(n) > count)
                throw ploda::Error(ploda::ErrorCode::read_failed, "readinto() returned a count out of range", EIO);
            return static_cast<size_t>(n);
        }
        py::object got = file_.attr("read")(count);
        if (got.is_none()) throw ploda::Error(ploda::ErrorCode::read_failed, std::strerror(EAGAIN), EAGAIN);
        char* bytes = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(got.ptr(), &bytes, &n) != 0) throw py::error_already_set();
        if (static_cast<size_t>(n) > count)
            throw ploda::Error(ploda::ErrorCode::read_failed, "read() returned more than asked", EIO);
        std::memcpy(place, bytes, static_cast<size_t>(n));
        return static_cast<size_t>(n);
    }

    py::object file_;
    const std::atomic<bool>& stopping_;
    bool has_readinto_ = false;
    std::unique_ptr<std::uint8_t[]> buffer_{new std::uint8_t[FILE_OBJECT_PIECE]};
    size_t held_ = 0;
    size_t used_ = 0;
};

// Restores a file on a thread of its own into a ring that the caller takes
// from. The restore thread writes only into the free part of the ring and the
// caller copies only from the filled part; the counts, the end and the
// failure are changed under the mutex (the counts are read without it while
// bytes are ready). Methods other than the destructor are called with the
// GIL held.
class Reader {
public:
    // A descriptor (not negative) is read directly, without the GIL;
    // otherwise the file object, through its readinto (or read).
    Reader(py::object file, int descriptor, unsigned threads) : descriptor_(descriptor) {
        if (descriptor_ < 0) file_ = std::move(file);
        choose_threads(threads);
    }
    ~Reader() {
        if (PyGILState_Check()) {
            py::gil_scoped_release no_gil;
            stop();
        } else {
            stop();
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Up to n bytes (all that remain for n < 0); fewer only at the end, or
    // before a failure that the next call raises.
    py::bytes read(Py_ssize_t n) {
        check_open();
        if (n < 0) return read_all();
        if (static_cast<size_t>(n) > READ_ALL_PIECE * 16) return read_all(static_cast<size_t>(n));
        PyObject* made = PyBytes_FromStringAndSize(nullptr, n);
        if (made == nullptr) throw py::error_already_set();
        py::bytes result = py::reinterpret_steal<py::bytes>(made);
        const size_t got = take(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made)), static_cast<size_t>(n), true);
        return shorten(result, got);
    }

    // Up to n bytes of what is restored already (waiting for at least one).
    py::bytes read1(Py_ssize_t n) {
        check_open();
        if (n == 0) return py::bytes();
        const size_t ready = wait_ready();
        const size_t size = n < 0 ? ready : std::min(ready, static_cast<size_t>(n));
        PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (made == nullptr) throw py::error_already_set();
        py::bytes result = py::reinterpret_steal<py::bytes>(made);
        const size_t got = take(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made)), size, false);
        return shorten(result, got);
    }

    // Fills the buffer (whole: fill, or with what is restored already).
    size_t readinto(const py::buffer& target, bool fill) {
        check_open();
        Py_buffer view;
        if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        struct Release {
            Py_buffer& view;
            ~Release() { PyBuffer_Release(&view); }
        } release{view};
        return take(static_cast<std::uint8_t*>(view.buf), static_cast<size_t>(view.len), fill);
    }

    // Restored bytes from the position on, without taking them: at least one
    // unless at the end.
    py::bytes peek() {
        check_open();
        const size_t ready = wait_ready();
        const size_t start = static_cast<size_t>(taken_ % RING_SIZE);
        const size_t size = std::min(ready, RING_SIZE - start);
        return py::bytes(reinterpret_cast<const char*>(ring_.get() + start), size);
    }

    // One line with its line end, at most limit bytes (limit < 0: no limit).
    py::bytes readline(Py_ssize_t limit) {
        check_open();
        if (limit != 0) {
            // A whole line in one stretch of the ring goes straight into its bytes.
            const size_t ready = wait_ready();
            if (ready == 0) return py::bytes();
            const size_t start = static_cast<size_t>(taken_ % RING_SIZE);
            const size_t span = std::min({ready, RING_SIZE - start, limit < 0 ? SIZE_MAX : static_cast<size_t>(limit)});
            const std::uint8_t* from = ring_.get() + start;
            if (const void* end = std::memchr(from, '\n', span)) {
                const size_t size = static_cast<size_t>(static_cast<const std::uint8_t*>(end) - from) + 1;
                py::bytes line(reinterpret_cast<const char*>(from), size);
                advance(size);
                return line;
            }
        }
        std::string line;
        size_t left = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
        while (left > 0) {
            const size_t ready = wait_ready(!line.empty());
            if (ready == 0) break;
            const size_t start = static_cast<size_t>(taken_ % RING_SIZE);
            const size_t span = std::min({ready, RING_SIZE - start, left});
            const std::uint8_t* from = ring_.get() + start;
            const void* end = std::memchr(from, '\n', span);
            const size_t size = end != nullptr ? static_cast<size_t>(static_cast<const std::uint8_t*>(end) - from) + 1 : span;
            line.append(reinterpret_cast<const char*>(from), size);
            advance(size);
            left -= size;
            if (end != nullptr) break;
        }
        return py::bytes(line);
    }

    // Passes over up to n bytes; returns how many (fewer only at the end).
    std::uint64_t skip(std::uint64_t n) {
        check_open();
        std::uint64_t skipped = 0;
        while (skipped < n) {
            const size_t ready = wait_ready(skipped > 0);
            if (ready == 0) break;
            const size_t size = static_cast<size_t>(std::min<std::uint64_t>(ready, n - skipped));
            advance(size);
            skipped += size;
        }
        return skipped;
    }

    // The position in the restored data.
    std::uint64_t tell() const { return taken_; }

    // Stops the restore and joins its thread. Closed first, so that no
    // other thread takes from the ring while the GIL is let go.
    void close() {
        closed_ = true;
        py::gil_scoped_release no_gil;
        stop();
    }
    bool closed() const { return closed_; }

private:
    void choose_threads(unsigned threads) {
        if (threads > ploda::MAX_THREADS)
            throw ploda::Error(ploda::ErrorCode::invalid_argument,
                               "at most " + std::to_string(ploda::MAX_THREADS) + " threads");
        struct stat status;
        const bool regular = descriptor_ >= 0 && fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode);
        // A file's reads never wait on another program; a file object's may,
        // and need the GIL: those stay on the restore's own thread.
        options_ = restore_options(
            restore_threads(threads),
            regular && static_cast<std::uint64_t>(status.st_size) < ploda::threaded_restore_from(), regular);
    }

    void check_open() const {
        if (closed_) throw py::value_error(CLOSED_TEXT);
    }

    // The ring's sink: copies into the free part, waiting for room.
    class RingSink final : public ploda::Sink {
    public:
        explicit RingSink(Reader& reader) : reader_(reader) {}
        void write(const std::uint8_t* bytes, size_t count) override { reader_.put(bytes, count); }

    private:
        Reader& reader_;
    };

    void put(const std::uint8_t* bytes, size_t count) {
        while (count > 0) {
            std::uint64_t at = 0;
            size_t size = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                const size_t wanted = std::min(count, RING_ROOM_WANTED);
                if (RING_SIZE - (written_ - taken_shared_) < wanted) {
                    // Said before the room is looked at again: either the
                    // caller sees it, or this sees the caller's room.
                    restore_waits_ = true;
                    room_.wait(lock, [&] { return stopping_ || RING_SIZE - (written_ - taken_shared_) >= wanted; });
                    restore_waits_ = false;
                }
                if (stopping_) throw RestoreStopped{};
                at = written_;
                size = std::min(count, static_cast<size_t>(RING_SIZE - (written_ - taken_shared_)));
            }
            const size_t start = static_cast<size_t>(at % RING_SIZE);
            const size_t first = std::min(size, RING_SIZE - start);
            std::memcpy(ring_.get() + start, bytes, first);
            std::memcpy(ring_.get(), bytes + first, size - first);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                written_ += size;
            }
            filled_.notify_one();
            bytes += size;
            count -= size;
        }
    }

    // The restore thread: every member, as decompress() restores them.
    void restore() {
        std::exception_ptr failure;
        std::vector<std::string> warnings;
        try {
            std::unique_ptr<ploda::Source> source;
            if (descriptor_ >= 0) {
                source = std::make_unique<DescriptorSource>(descriptor_, stopping_);
            } else {
                py::gil_scoped_acquire gil;
                source = std::make_unique<FileObjectSource>(file_, stopping_);
            }
            RingSink sink(*this);
            restore_members(*source, sink, options_, {}, warnings,
                            [](const ploda::MemberInfo&, const ploda::MemberRecord&) {});
        } catch (const RestoreStopped&) {
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended (by Python's exit)
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            failure_ = failure;
            warnings_ = std::move(warnings);
        }
        filled_.notify_one();
    }

    void start() {
        started_ = true;
        ring_.reset(new std::uint8_t[RING_SIZE]);
        thread_ = std::thread([this] { restore(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        if (thread_.joinable()) thread_.join();
        ring_.reset();
        // The file object goes with the GIL held.
        if (file_) {
            py::gil_scoped_acquire gil;
            file_ = py::object();
        }
    }

    // Waits (GIL released, signals checked every 50 ms) until bytes are
    // restored, or the end; returns how many are ready, 0 at the end. At
    // the end the warnings are given, once; a failure is raised unless
    // bytes were taken in this call (then the next call raises it).
    size_t wait_ready(bool taken_before = false) {
        if (!started_) start();
        for (;;) {
            // Another thread, or a signal handler, may have closed the
            // reader while the GIL was let go.
            check_open();
            const std::uint64_t written = written_.load(std::memory_order_acquire);
            if (written > taken_) return static_cast<size_t>(std::min<std::uint64_t>(written - taken_, SIZE_MAX));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ended_ && written_ == taken_) break;
            }
            {
                py::gil_scoped_release no_gil;
                std::unique_lock<std::mutex> lock(mutex_);
                filled_.wait_for(lock, SIGNAL_CHECK_INTERVAL, [&] { return written_ > taken_ || ended_; });
            }
            check_signals();
        }
        if (!warned_) {
            warned_ = true;
            for (const std::string& text : warnings_) warn(text, 2);
        }
        if (failure_ && !taken_before) std::rethrow_exception(failure_);
        return 0;
    }

    // Copies out up to count bytes: all of them (fill) or what is ready.
    size_t take(std::uint8_t* out, size_t count, bool fill) {
        size_t got = 0;
        while (got < count) {
            const size_t ready = wait_ready(got > 0);
            if (ready == 0) break;
            const size_t size = std::min(ready, count - got);
            const size_t start = static_cast<size_t>(taken_ % RING_SIZE);
            const size_t first = std::min(size, RING_SIZE - start);
            // With the GIL held: no other thread closes the ring meanwhile.
            std::memcpy(out + got, ring_.get() + start, first);
            std::memcpy(out + got + first, ring_.get(), size - first);
            advance(size);
            got += size;
            if (!fill) break;
            // A restore faster than the caller never makes it wait: the
            // handlers run between copies too.
            check_signals();
        }
        return got;
    }

    // Frees taken bytes of the ring, waking the restore once enough room is free.
    void advance(size_t size) {
        taken_ += size;
        taken_shared_ = taken_;
        if (!restore_waits_) return;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake = restore_waits_ && RING_SIZE - (written_ - taken_shared_) >= RING_ROOM_WANTED;
        }
        if (wake) room_.notify_one();
    }

    py::bytes read_all(size_t most = SIZE_MAX) {
        std::vector<py::bytes> pieces;
        size_t total = 0;
        while (total < most) {
            const size_t size = std::min(READ_ALL_PIECE, most - total);
            PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
            if (made == nullptr) throw py::error_already_set();
            py::bytes piece = py::reinterpret_steal<py::bytes>(made);
            // A failure met after the first bytes is raised too: read() of
            // everything has no later call to raise it.
            const size_t got = take(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made)), size, true);
            total += got;
            if (got < size) {
                if (most == SIZE_MAX) wait_ready(false);
                pieces.push_back(shorten(piece, got));
                break;
            }
            pieces.push_back(std::move(piece));
        }
        if (pieces.size() == 1) return pieces.front();
        py::list list;
        for (py::bytes& piece : pieces) list.append(std::move(piece));
        return py::reinterpret_steal<py::bytes>(py::bytes().attr("join")(list).release());
    }

    static py::bytes shorten(py::bytes& bytes, size_t size) {
        if (static_cast<Py_ssize_t>(size) == PyBytes_GET_SIZE(bytes.ptr())) return bytes;
        PyObject* raw = bytes.release().ptr();
        if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(raw);
    }

    const int descriptor_ = -1;
    py::object file_;
    ploda::RestoreOptions options_;
    bool started_ = false;
    bool closed_ = false;
    bool warned_ = false;
    std::unique_ptr<std::uint8_t[]> ring_;
    // The caller's count of bytes taken (the caller's alone).
    std::uint64_t taken_ = 0;
    std::thread thread_;

    // Shared with the restore thread, changed under mutex_ but for the
    // caller's taken_shared_. The caller reads written_ without the mutex
    // while bytes are ready, the restore taken_shared_ to see the room, and
    // the sources stopping_: each only needs to see the other's change soon.
    std::mutex mutex_;
    std::condition_variable filled_;  // the caller waits for bytes or the end
    std::condition_variable room_;    // the restore waits for room
    std::atomic<std::uint64_t> written_ = 0;
    std::atomic<std::uint64_t> taken_shared_ = 0;
    std::atomic<bool> restore_waits_ = false;
    std::atomic<bool> stopping_ = false;
    bool ended_ = false;
    std::exception_ptr failure_;
    std::vector<std::string> warnings_;
};

// Where the writer's member goes: a descriptor, or a Python file object
// (its write, with the GIL taken). Gathers the compressor's output into
// large pieces; push() hands on what it holds.
class WriterSink final : public ploda::Sink {
public:
    // A descriptor (not negative), or else the file object.
    WriterSink(py::object file, int descriptor) : descriptor_(descriptor) {
        if (descriptor_ < 0) file_ = std::move(file);
    }
    ~WriterSink() override {
        if (file_) {
            py::gil_scoped_acquire gil;
            file_ = py::object();
        }
    }

    void write(const std::uint8_t* bytes, size_t count) override {
        if (held_.size() + count > FILE_OBJECT_PIECE) push();
        if (count >= FILE_OBJECT_PIECE) {
            hand_on(bytes, count);
        } else {
            held_.insert(held_.end(), bytes, bytes + count);
        }
    }

    void push() {
        if (held_.empty()) return;
        hand_on(held_.data(), held_.size());
        held_.clear();
    }

    bool to_file_object() const { return static_cast<bool>(file_); }

private:
    void hand_on(const std::uint8_t* bytes, size_t count) {
        if (file_) {
            py::gil_scoped_acquire gil;
            try {
                while (count > 0) {
                    py::object written = file_.attr("write")(py::bytes(reinterpret_cast<const char*>(bytes), count));
                    // A raw file may take part of it (None: none, not blocking).
                    const size_t n = written.is_none() ? 0 : written.cast<size_t>();
                    if (written.is_none() || n > count)
                        throw ploda::Error(ploda::ErrorCode::write_failed, std::strerror(EAGAIN), EAGAIN);
                    bytes += n;
                    count -= n;
                }
            } catch (const py::error_already_set& failure) {
                throw PythonFailure(failure);
            }
            return;
        }
        while (count > 0) {
            const ssize_t n = ::write(descriptor_, bytes, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw system_failure(ploda::ErrorCode::write_failed, errno);
            }
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }

    int descriptor_ = -1;
    py::object file_;
    std::vector<std::uint8_t> held_;
};

// One member streamed into a descriptor or file object; the GIL is released
// while coding, and calls from several Python threads take turns.
class Writer {
public:
    Writer(py::object file, int descriptor, int level, unsigned threads, std::uint32_t mtime)
        : sink_(std::move(file), descriptor), compressor_(sink_, options(level, threads, mtime)) {}

    size_t write(const py::buffer& data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        struct Release {
            Py_buffer& view;
            ~Release() { PyBuffer_Release(&view); }
        } release{view};
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                                  static_cast<size_t>(view.len));
        {
            py::gil_scoped_release no_gil;
            std::lock_guard<std::mutex> busy(busy_);
            check_open();
            compressor_.write(bytes);
            written_ += bytes.size();
        }
        return bytes.size();
    }

    // Hands on what is compressed so far; the member stays open.
    void flush() {
        py::gil_scoped_release no_gil;
        std::lock_guard<std::mutex> busy(busy_);
        check_open();
        sink_.push();
    }

    // Ends the member and hands on the rest.
    void close() {
        py::gil_scoped_release no_gil;
        std::lock_guard<std::mutex> busy(busy_);
        if (closed_) return;
        closed_ = true;
        compressor_.finish();
        sink_.push();
    }

    std::uint64_t tell() const { return written_; }
    bool closed() const { return closed_; }

private:
    static ploda::CompressOptions options(int level, unsigned threads, std::uint32_t mtime) {
        ploda::CompressOptions options;
        options.level = level;
        options.threads = threads;
        options.mtime = mtime;
        return options;
    }

    // Called without the GIL: a ploda::Error turns into ValueError.
    void check_open() const {
        if (closed_) throw ploda::Error(ploda::ErrorCode::invalid_argument, CLOSED_TEXT);
    }

    WriterSink sink_;
    ploda::Compressor compressor_;
    // Held (with the GIL let go) while coding: one thread codes at a time.
    std::mutex busy_;
    std::atomic<std::uint64_t> written_ = 0;
    std::atomic<bool> closed_ = false;
};

}  // namespace

void bind_files(py::module_& m) {
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const PythonFailure& failure) {
            failure.set();
        }
    });
    py::class_<Reader>(m, "_Reader",
                       "Restores a file on a thread of its own, a bounded ring of restored bytes ahead\n"
                       "of its caller: the core of PlodaFile's reading. Use ploda.open().")
        .def(py::init<py::object, int, unsigned>(), py::arg("file"), py::arg("descriptor"), py::arg("threads"))
        .def("read", &Reader::read, py::arg("size") = -1)
        .def("read1", &Reader::read1, py::arg("size") = -1)
        .def("readinto", &Reader::readinto, py::arg("buffer"), py::arg("fill") = true)
        .def("peek", &Reader::peek)
        .def("readline", &Reader::readline, py::arg("size") = -1)
        .def("skip", &Reader::skip, py::arg("count"))
        .def("tell", &Reader::tell)
        .def("close", &Reader::close)
        .def_property_readonly("closed", &Reader::closed);
    py::class_<Writer>(m, "_Writer",
                       "Streams one member into a descriptor or file object: the core of PlodaFile's\n"
                       "writing. Use ploda.open().")
        .def(py::init<py::object, int, int, unsigned, std::uint32_t>(), py::arg("file"), py::arg("descriptor"),
             py::arg("level"), py::arg("threads"), py::arg("mtime"))
        .def("write", &Writer::write, py::arg("data"))
        .def("flush", &Writer::flush)
        .def("close", &Writer::close)
        .def("tell", &Writer::tell)
        .def_property_readonly("closed", &Writer::closed);
}

}  // namespace ploda_python
