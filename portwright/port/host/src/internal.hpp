#pragma once
// What the parts of the host port share among themselves.

#include "portwright_hal/status.hpp"
#include "portwright_host/system.hpp"

namespace portwright::host {

void cpu_lock();
void cpu_unlock();
// Lets the CPU go if this thread holds it; returns how deep it was held (0: it was not).
unsigned cpu_release();
void cpu_reacquire(unsigned held);

// Ok, or the status a test asked the next such call to fail with (taken once).
hal::Status take_refusal(Op op);

void reset_uarts();
void reset_timers();
void reset_ipc();
void reset_mailbox();
// The resource table back to its image, as the loader leaves it.
void reset_resource_table();
void reset_shared_memory();

} // namespace portwright::host
