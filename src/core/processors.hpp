// File: processors.hpp
// How many threads are worth running at once.
#pragma once

namespace vestrel {

// The logical processors this process may run on: its cpu affinity, which taskset, cgroup cpu
// sets and container limits narrow, rather than every processor of the machine (which is what
// hardware_concurrency() counts here). More threads than that would only take turns on them.
// At least 1.
unsigned usable_processors();

}  // namespace vestrel
