#pragma once
// The resource table through which Linux's remote-processor framework sets up the message link and finds the
// log. Little-endian, 140 bytes, in the image's section ".resource_table":
//
//   0x00  version 1, 2 entries, 8 reserved bytes, entry offsets 0x18 and 0x5C
//   0x18  virtio device: type 3, device id 7 (rpmsg), notify id 0, device features 1 (name service), guest
//         features, config length 0, status, 2 vrings, 2 reserved bytes
//   0x34  vring 0: device address 0xFFFFFFFF (Linux assigns it), alignment 16, 16 entries, notify id 0
//   0x48  vring 1: likewise, notify id 1
//   0x5C  trace buffer: type 2, device address of "cm4_log", 2048 bytes, name "cm4_log" zero-padded to 32
//
// Linux writes the vring addresses before it starts the core, and the guest features and the status while the
// firmware waits for them; the firmware only reads those fields.

#include <cstddef>
#include <cstdint>

namespace portwright::rpmsg {

inline constexpr std::uint32_t RSC_VDEV = 3;
inline constexpr std::uint32_t RSC_TRACE = 2;
inline constexpr std::uint32_t VIRTIO_ID_RPMSG = 7;
// Device feature: the firmware announces its endpoints by name.
inline constexpr std::uint32_t VIRTIO_RPMSG_F_NS = 1;
// Status bit Linux sets once its side of the device is running.
inline constexpr std::uint8_t VIRTIO_STATUS_DRIVER_OK = 4;
inline constexpr std::uint32_t VRING_ADDR_ANY = 0xFFFFFFFF;
inline constexpr std::uint32_t VRING_ALIGN = 16;
inline constexpr std::uint32_t VRING_ENTRIES = 16;
inline constexpr std::uint32_t TRACE_LEN = 2048;

struct ResourceTableHeader {
  std::uint32_t version;
  std::uint32_t num;
  std::uint32_t reserved[2];
  std::uint32_t offset[2];
};

struct VringEntry {
  std::uint32_t da;
  std::uint32_t align;
  std::uint32_t num;
  std::uint32_t notify_id;
  std::uint32_t reserved;
};

struct VdevEntry {
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t notify_id;
  std::uint32_t dfeatures;
  std::uint32_t gfeatures;
  std::uint32_t config_len;
  std::uint8_t status;
  std::uint8_t num_of_vrings;
  std::uint8_t reserved[2];
  VringEntry vring[2];
};

struct TraceEntry {
  std::uint32_t type;
  std::uint32_t da;
  std::uint32_t len;
  std::uint32_t reserved;
  char name[32];
};

struct ResourceTable {
  ResourceTableHeader header;
  VdevEntry vdev;
  TraceEntry trace;
};

static_assert(sizeof(ResourceTable) == 140);
static_assert(offsetof(ResourceTable, vdev) == 0x18 && offsetof(ResourceTable, trace) == 0x5C);
static_assert(offsetof(ResourceTable, vdev) + offsetof(VdevEntry, status) == 0x30);
static_assert(offsetof(ResourceTable, vdev) + offsetof(VdevEntry, vring) == 0x34);

// The table as the image holds it, with the trace buffer at bus address `trace_da`.
[[nodiscard]] constexpr ResourceTable make_resource_table(std::uint32_t trace_da) {
  return ResourceTable{
      {1, 2, {0, 0}, {offsetof(ResourceTable, vdev), offsetof(ResourceTable, trace)}},
      {RSC_VDEV,
       VIRTIO_ID_RPMSG,
       0,
       VIRTIO_RPMSG_F_NS,
       0,
       0,
       0,
       2,
       {0, 0},
       {{VRING_ADDR_ANY, VRING_ALIGN, VRING_ENTRIES, 0, 0}, {VRING_ADDR_ANY, VRING_ALIGN, VRING_ENTRIES, 1, 0}}},
      {RSC_TRACE, trace_da, TRACE_LEN, 0, "cm4_log"},
  };
}

// The firmware's table. Defined by the port, which knows where the trace buffer sits on the bus.
extern ResourceTable resource_table;

// The table's address and its length, 140.
void resource_table_get(ResourceTable *&table, std::uint32_t &length);

} // namespace portwright::rpmsg
