// How many processors this process may use: its affinity mask, bounded by a
// cgroup v2 CPU quota. The pure parts stand apart for the tests.
#pragma once

#include <string>
#include <string_view>

namespace ploda {

// The processors a cpu.max file allows ("quota period", quota "max" for no
// limit, the period 100000 when left out): ceil(quota / period), 0 for no
// limit or contents that say nothing.
unsigned cpu_max_limit(std::string_view contents);

// The cgroup v2 path in /proc/self/cgroup contents (the "0::/path" line);
// empty when there is none.
std::string cgroup_v2_path(std::string_view contents);

// The tightest cpu.max limit of the cgroup at path below root and of each
// cgroup above it up to root (where a cgroup namespace's own cgroup lies);
// 0 when none sets one.
unsigned cgroup_cpu_limit(const std::string& root, const std::string& path);

// The processors of the process's affinity mask; 0 when it cannot be read.
unsigned affinity_processors();

}  // namespace ploda
