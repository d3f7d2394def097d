/*
 * Defines the firmware's resource table with its trace buffer at the host's trace bus address, and
 * rebuilds that boot value on reset.
 */
#include "portwright_rpmsg/resource_table.hpp"

#include "internal.hpp"
#include "portwright_host/ipc.hpp"

namespace portwright::rpmsg {

ResourceTable resource_table = make_resource_table(host::TRACE_BUS_ADDRESS);

} // namespace portwright::rpmsg

namespace portwright::host {

void reset_resource_table() { rpmsg::resource_table = rpmsg::make_resource_table(TRACE_BUS_ADDRESS); }

} // namespace portwright::host
