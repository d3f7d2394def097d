/*
 * Brings up the rpmsg device from the resource table that Linux fills in. After the mailbox and
 * shared memory are checked, it waits for Linux to mark the virtio device ready. It then attaches
 * both vrings to shared memory and starts the single static device with the negotiated features.
 * The endpoint, send and poll functions all act on that device, so openamp_init must succeed
 * before they do anything. openamp_reset replaces the device with a fresh one and clears pending
 * mailbox marks.
 */
#include "portwright_rpmsg/openamp.hpp"

#include <atomic>

#include "portwright_core/trace.hpp"
#include "portwright_hal/system.hpp"
#include "portwright_rpmsg/mailbox.hpp"
#include "portwright_rpmsg/resource_table.hpp"
#include "portwright_rpmsg/shm.hpp"

namespace portwright::rpmsg {
namespace {

using core::log_err;

constinit RpmsgDevice device;

bool power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Ring `index` of the table, where Linux placed it: whole, aligned, inside the shared memory.
int attach_vring(const VringEntry &entry, std::uint32_t index, Virtqueue &ring) {
  const std::uint32_t da = entry.da;
  // Ring size must be a power of two up to 0x8000, and alignment a power of two of at least 4; for
  // example num 256 with align 16 passes, while num 300 fails.
  const bool shape = power_of_two(entry.num) && entry.num <= 0x8000 && power_of_two(entry.align) && entry.align >= 4;
  std::uint8_t *memory = shape && da % entry.align == 0 ? shm_at(da, vring_size(entry.num, entry.align)) : nullptr;
  if (memory == nullptr) {
    log_err("openamp_init: vring %lu at %08lx (%lu entries, align %lu) unusable\r\n", static_cast<unsigned long>(index),
            static_cast<unsigned long>(da), static_cast<unsigned long>(entry.num),
            static_cast<unsigned long>(entry.align));
    return code(Error::BadVring);
  }
  ring.attach(memory, static_cast<std::uint16_t>(entry.num), entry.align);
  return 0;
}

} // namespace

int openamp_init(Role, NsBindCallback bind) {
  // A mailbox failure is only logged, and set-up continues.
  if (const int result = MAILBOX_Init(); result != 0) {
    log_err("openamp_init: MAILBOX_Init failed (%d)\r\n", result);
  }
  if (shm_at(SHM_ADDR, SHM_SIZE) == nullptr) {
    log_err("openamp_init: shared memory STM32_SHM not reachable\r\n");
    return code(Error::NoSharedMemory);
  }
  ResourceTable *table = nullptr;
  std::uint32_t length = 0;
  resource_table_get(table, length);
  if (table == nullptr || length < sizeof(ResourceTable)) {
    log_err("openamp_init: no resource table\r\n");
    return code(Error::NotFound);
  }
  VdevEntry &vdev = table->vdev;
  if (vdev.type != RSC_VDEV || vdev.id != VIRTIO_ID_RPMSG || vdev.num_of_vrings != 2) {
    log_err("openamp_init: no rpmsg device in the resource table\r\n");
    return code(Error::NotFound);
  }

  // Linux writes the status from another core.
  const std::atomic_ref<std::uint8_t> status(vdev.status);
  // Blocks, idling, until the driver sets DRIVER_OK; there is no timeout.
  while ((status.load(std::memory_order_acquire) & VIRTIO_STATUS_DRIVER_OK) == 0) {
    hal::idle();
  }

  if (const int result = attach_vring(vdev.vring[0], 0, device.tx_ring()); result != 0) {
    return result;
  }
  if (const int result = attach_vring(vdev.vring[1], 1, device.rx_ring()); result != 0) {
    // Undoes the first attach so the device is not left with only one ring.
    device.tx_ring().detach();
    return result;
  }
  // Name service is used only when the device offers it and the driver accepted it.
  const std::uint32_t features = vdev.dfeatures & std::atomic_ref(vdev.gfeatures).load(std::memory_order_acquire);
  device.start((features & VIRTIO_RPMSG_F_NS) != 0, mailbox_notify, vdev.vring[0].notify_id, vdev.vring[1].notify_id,
               bind);
  return 0;
}

int openamp_create_endpoint(Endpoint &endpoint, const char *name, std::uint32_t dest, EndpointCallback callback,
                            UnbindCallback unbind) {
  return device.create_endpoint(endpoint, name, ADDR_ANY, dest, callback, unbind);
}

int openamp_send(const Endpoint &endpoint, const void *data, std::uint32_t len) {
  return device.send(endpoint, data, len);
}

void openamp_poll() { (void)mailbox_poll(device); }

void openamp_reset() {
  device = RpmsgDevice{};
  mailbox_reset();
}

} // namespace portwright::rpmsg
