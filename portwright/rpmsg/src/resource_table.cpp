/*
 * Hands out the static resource table and its full size.
 */
#include "portwright_rpmsg/resource_table.hpp"

namespace portwright::rpmsg {

void resource_table_get(ResourceTable *&table, std::uint32_t &length) {
  table = &resource_table;
  length = sizeof(ResourceTable);
}

} // namespace portwright::rpmsg
