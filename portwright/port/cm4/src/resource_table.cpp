// The resource table in its own section, which the loader finds by name. It is loaded where it runs and not
// copied at reset, so the vring addresses Linux writes into it before the start survive.

#include "portwright_rpmsg/resource_table.hpp"
#include "portwright_core/trace.hpp"

namespace portwright::rpmsg {

[[gnu::section(".resource_table"), gnu::used]] ResourceTable resource_table =
    make_resource_table(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(core::cm4_log)));

} // namespace portwright::rpmsg
