#pragma once
// rpmsg over the two vrings of the virtio device, as the remote side. Linux offers empty buffers for the
// firmware's messages in vring 0 and sends its own messages in vring 1. Every message is one buffer:
//
//   0   src       u32  sender's address
//   4   dst       u32  receiver's address
//   8   reserved  u32
//   12  len       u16  payload length
//   14  flags     u16
//   16  payload
//
// Endpoints get local addresses from 1024 on. With the name service, each endpoint is announced to Linux at
// its creation: a message to address 53 carrying {name char[32], addr u32, flags u32} with flags 0 (create).
// Everything here runs in the main loop.

#include <cstdint>

#include "portwright_rpmsg/virtqueue.hpp"

namespace portwright::rpmsg {

inline constexpr std::uint32_t ADDR_ANY = 0xFFFFFFFF;
inline constexpr std::uint32_t NS_ADDR = 53;
inline constexpr std::uint32_t FIRST_ADDR = 1024;
inline constexpr std::uint32_t NAME_SIZE = 32;
inline constexpr std::uint8_t MAX_ENDPOINTS = 4;
// How long a send waits for Linux to offer a buffer.
inline constexpr std::uint32_t NO_BUFFER_WAIT_MS = 1000;

struct MessageHeader {
  std::uint32_t src;
  std::uint32_t dst;
  std::uint32_t reserved;
  std::uint16_t len;
  std::uint16_t flags;
};
static_assert(sizeof(MessageHeader) == 16);

enum NsFlags : std::uint32_t {
  NS_CREATE = 0,
  NS_DESTROY = 1,
};

struct NsMessage {
  char name[NAME_SIZE];
  std::uint32_t addr;
  std::uint32_t flags;
};
static_assert(sizeof(NsMessage) == 40);

// Failures of the layer, returned (and logged) as these negative numbers.
enum class Error : int {
  NotFound = -1,
  NoSharedMemory = -2,
  BadVring = -3,
  NoBuffer = -4,
  AddressInUse = -5,
  NoEndpointSlot = -6,
  NotReady = -7,
  TooLong = -8,
};

[[nodiscard]] constexpr int code(Error error) { return static_cast<int>(error); }

struct Endpoint;

// One message for the endpoint; the payload is valid only during the call. A negative result is logged.
using EndpointCallback = int (*)(Endpoint &endpoint, const void *data, std::uint32_t len, std::uint32_t src,
                                 void *priv);
// Linux withdrew the service the endpoint talks to.
using UnbindCallback = void (*)(Endpoint &endpoint);
// Linux announced a service at address `dest`.
using NsBindCallback = void (*)(const char *name, std::uint32_t dest);
// Signals Linux that the vring with notify id `id` changed. 0, or negative.
using NotifyCallback = int (*)(void *priv, std::uint32_t id);

// Every member has its initializer, so that a static table of them is constant-initialized
// by every compiler.
struct Endpoint {
  char name[NAME_SIZE]{};
  std::uint32_t addr{};
  // Where sends go; ADDR_ANY until given, or until Linux's first message names it.
  std::uint32_t dest_addr{};
  EndpointCallback callback{};
  UnbindCallback unbind{};
  void *priv{};
};

class RpmsgDevice {
public:
  // The rings Linux offers the firmware's buffers in (vring 0) and sends its messages in (vring 1).
  [[nodiscard]] Virtqueue &tx_ring() { return tx_; }
  [[nodiscard]] Virtqueue &rx_ring() { return rx_; }

  // With both rings attached. `name_service`: endpoints are announced.
  void start(bool name_service, NotifyCallback notify, std::uint32_t tx_notify_id, std::uint32_t rx_notify_id,
             NsBindCallback bind);
  [[nodiscard]] bool started() const { return started_; }

  // Registers `endpoint` under `name` with local address `src` (ADDR_ANY: the lowest free one) and announces
  // it. 0, or a negative Error.
  int create_endpoint(Endpoint &endpoint, const char *name, std::uint32_t src, std::uint32_t dest,
                      EndpointCallback callback, UnbindCallback unbind);

  // One message to the endpoint's destination. 0, or a negative Error.
  int send(const Endpoint &endpoint, const void *data, std::uint32_t len);

  // Delivers every message Linux has sent, in order, and hands their buffers back.
  void receive();

private:
  int send_raw(std::uint32_t src, std::uint32_t dst, const void *data, std::uint32_t len);
  void deliver(const MessageHeader &header, const std::uint8_t *payload);
  void name_service(const std::uint8_t *payload, std::uint32_t len);
  Endpoint *find(std::uint32_t addr);
  void signal(Virtqueue &ring, std::uint32_t notify_id);

  Virtqueue tx_;
  Virtqueue rx_;
  bool started_ = false;
  bool name_service_ = false;
  NotifyCallback notify_ = nullptr;
  std::uint32_t tx_notify_id_ = 0;
  std::uint32_t rx_notify_id_ = 0;
  NsBindCallback bind_ = nullptr;
  Endpoint *endpoints_[MAX_ENDPOINTS] = {};
};

} // namespace portwright::rpmsg
