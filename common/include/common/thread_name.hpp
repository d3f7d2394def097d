#pragma once
// Names the calling thread, as /proc/<pid>/task/*/comm, top and perf show it; the system keeps the
// first 15 characters. A thread starts with the name of the thread that made it.

namespace common {

void name_this_thread(const char *name);

} // namespace common
