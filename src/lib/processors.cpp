// The processors this process may run on, the one rule behind the program's
// default thread count and the library's cap on CompressOptions::threads.
// Reads the affinity mask and cgroup files each time; keeps nothing.
#include "processors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "ploda/ploda.h"

namespace ploda {

namespace {

constexpr size_t FILE_LIMIT = 16 * 1024;  // more than any cgroup file here holds
constexpr uint64_t DEFAULT_PERIOD = 100000;

// The first FILE_LIMIT bytes of a small file; false when it cannot be read.
bool read_small_file(const std::string& path, std::string& contents) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The string is sized to the limit first and trimmed to what arrived at the end, so a longer
    // file is cut at 16384 bytes and still counts as read.
    contents.assign(FILE_LIMIT, '\0');
    size_t got = 0;
    bool good = true;
    while (got < FILE_LIMIT) {
        const ssize_t n = read(fd, contents.data() + got, FILE_LIMIT - got);
        // A read that a signal interrupts is tried again. Short reads just continue the loop, and
        // a read of 0 bytes is the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    contents.resize(got);
    return good;
}

// A decimal number at the front of text, which it leaves after the digits.
bool take_number(std::string_view& text, uint64_t& value) {
    size_t i = 0;
    value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Checked before multiplying, since value * 10 + digit would wrap. With value at
        // 1844674407370955161 a further 5 gives exactly UINT64_MAX and passes, while a 6 is
        // refused, leaving text unmoved.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        i++;
    }
    text.remove_prefix(i);
    return i > 0;
}

void skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

}  // namespace

unsigned cpu_max_limit(std::string_view contents) {
    skip_blanks(contents);
    uint64_t quota = 0;
    // Must come before take_number, which fails on a word. Callers read the 0 as no limit.
    if (contents.substr(0, 3) == "max") return 0;
    if (!take_number(contents, quota) || quota == 0) return 0;
    // The number has to end at a blank, a newline or the end of the text, so "100abc" sets no
    // limit instead of counting as 100.
    if (!contents.empty() && contents.front() != ' ' && contents.front() != '\t' && contents.front() != '\n') return 0;
    skip_blanks(contents);
    uint64_t period = DEFAULT_PERIOD;
    if (!contents.empty() && contents.front() != '\n') {
        if (!take_number(contents, period) || period == 0) return 0;
        skip_blanks(contents);
        if (!contents.empty() && contents.front() != '\n') return 0;
    }
    // Quotient and remainder are taken apart because quota + period - 1 could overflow. "250000
    // 100000" gives 2 + 1 = 3. As quota is not 0 here, the result is at least 1 and can't be
    // mistaken for no limit.
    const uint64_t limit = quota / period + (quota % period != 0 ? 1 : 0);
    return limit > UINT_MAX ? UINT_MAX : static_cast<unsigned>(limit);
}

std::string cgroup_v2_path(std::string_view contents) {
    while (!contents.empty()) {
        const size_t end = contents.find('\n');
        const std::string_view line = contents.substr(0, end);
        // From "0::/a/b" this returns "/a/b". Lines of other hierarchies, and a bare "0::", are
        // passed over.
        if (line.substr(0, 3) == "0::" && line.size() > 3) return std::string(line.substr(3));
        if (end == std::string_view::npos) break;
        contents.remove_prefix(end + 1);
    }
    return {};
}

unsigned cgroup_cpu_limit(const std::string& root, const std::string& path) {
    unsigned tightest = 0;
    std::string place = path;
    std::string contents;
    for (;;) {
        while (!place.empty() && place.back() == '/') place.pop_back();
        // For "/a/b" the loop reads cpu.max in root/a/b, in root/a and then in root itself. A
        // level whose file can't be read is skipped, not treated as an error.
        if (read_small_file(root + place + "/cpu.max", contents)) {
            const unsigned limit = cpu_max_limit(contents);
            if (limit != 0 && (tightest == 0 || limit < tightest)) tightest = limit;
        }
        if (place.empty()) return tightest;
        // Cuts the last component with its slash. A path without a slash is emptied whole, so the
        // loop still reaches root and ends.
        place.erase(place.rfind('/') == std::string::npos ? 0 : place.rfind('/'));
    }
}

unsigned affinity_processors() {
    // The mask may be wider than cpu_set_t where there are more than 1024.
    for (int cpus = CPU_SETSIZE; cpus <= 64 * CPU_SETSIZE; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        // The call fails with EINVAL when the mask is smaller than the kernel's, so only that
        // error leads to another try with twice the size.
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which might change errno.
        const int failure = errno;
        CPU_FREE(set);
        if (got == 0) return static_cast<unsigned>(count);
        if (failure != EINVAL) return 0;
    }
    return 0;
}

unsigned available_processors() {
    unsigned processors = affinity_processors();
    if (processors == 0) {
        // Without a readable mask the online processors stand in, or 1 when even they are unknown.
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        processors = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    std::string own;
    if (read_small_file("/proc/self/cgroup", own)) {
        const std::string path = cgroup_v2_path(own);
        if (!path.empty()) {
            const unsigned limit = cgroup_cpu_limit("/sys/fs/cgroup", path);
            // The quota can only lower the count, and 0 leaves it alone.
            if (limit != 0 && limit < processors) processors = limit;
        }
    }
    return processors > 0 ? processors : 1;
}

}  // namespace ploda
