#pragma once
// The co-processor has one core: its main loop and its interrupts never run at the same time. On the host,
// whatever runs firmware code holds the CPU: the thread that runs the main loop holds it for each pass, and
// every call of this port that stands for an interrupt or looks at a fake peripheral takes it. The lock is
// recursive and served in arrival order; a spin wait inside the firmware (hal::idle) lets it go meanwhile.

namespace portwright::host {

class CpuGuard {
public:
  CpuGuard();
  ~CpuGuard();
  CpuGuard(const CpuGuard &) = delete;
  CpuGuard &operator=(const CpuGuard &) = delete;
};

} // namespace portwright::host
