/*
 * Implements an rpmsg device over two virtqueues. A send fills a buffer that Linux offered on the
 * transmit ring with a header and the payload. The receive ring is drained by reading each
 * buffer's header and routing the message to an endpoint or to the name service. Endpoints are
 * registered by pointer in a fixed table and looked up by local address. start must run before
 * create_endpoint, send or receive do anything, since they check started_.
 */
#include <cstring>

#include "portwright_core/trace.hpp"
#include "portwright_hal/system.hpp"
#include "portwright_rpmsg/rpmsg.hpp"
#include "portwright_rpmsg/shm.hpp"

namespace portwright::rpmsg {
namespace {

using core::log_err;

constexpr std::uint32_t HEADER_SIZE = sizeof(MessageHeader);

void copy_name(char (&to)[NAME_SIZE], const char *from) {
  std::memset(to, 0, NAME_SIZE);
  // Copies at most NAME_SIZE - 1 characters, so the name always ends in a zero byte and longer
  // names are cut.
  for (std::uint32_t i = 0; i + 1 < NAME_SIZE && from[i] != '\0'; ++i) {
    to[i] = from[i];
  }
}

} // namespace

void RpmsgDevice::start(bool name_service, NotifyCallback notify, std::uint32_t tx_notify_id,
                        std::uint32_t rx_notify_id, NsBindCallback bind) {
  name_service_ = name_service;
  notify_ = notify;
  tx_notify_id_ = tx_notify_id;
  rx_notify_id_ = rx_notify_id;
  bind_ = bind;
  started_ = true;
}

Endpoint *RpmsgDevice::find(std::uint32_t addr) {
  for (Endpoint *endpoint : endpoints_) {
    if (endpoint != nullptr && endpoint->addr == addr) {
      return endpoint;
    }
  }
  return nullptr;
}

int RpmsgDevice::create_endpoint(Endpoint &endpoint, const char *name, std::uint32_t src, std::uint32_t dest,
                                 EndpointCallback callback, UnbindCallback unbind) {
  if (!started_) {
    log_err("rpmsg: no device for endpoint %s\r\n", name);
    return code(Error::NotReady);
  }
  std::uint32_t addr = src;
  if (addr == ADDR_ANY) {
    // Picks the lowest free address from FIRST_ADDR upward.
    for (addr = FIRST_ADDR; find(addr) != nullptr; ++addr) {
    }
  } else if (find(addr) != nullptr) {
    log_err("rpmsg: address %lu of endpoint %s is taken\r\n", static_cast<unsigned long>(addr), name);
    return code(Error::AddressInUse);
  }
  Endpoint **slot = nullptr;
  for (Endpoint *&entry : endpoints_) {
    if (entry == nullptr) {
      slot = &entry;
      break;
    }
  }
  if (slot == nullptr) {
    log_err("rpmsg: no room for endpoint %s\r\n", name);
    return code(Error::NoEndpointSlot);
  }

  copy_name(endpoint.name, name);
  endpoint.addr = addr;
  endpoint.dest_addr = dest;
  endpoint.callback = callback;
  endpoint.unbind = unbind;
  *slot = &endpoint;
  // Announces only named endpoints, and only if name service was negotiated. If the announcement
  // fails the slot is freed again, but the endpoint's fields stay written.
  if (name_service_ && endpoint.name[0] != '\0') {
    NsMessage announcement{};
    copy_name(announcement.name, endpoint.name);
    announcement.addr = addr;
    announcement.flags = NS_CREATE;
    if (const int result = send_raw(addr, NS_ADDR, &announcement, sizeof announcement); result != 0) {
      log_err("rpmsg: announcing endpoint %s failed (%d)\r\n", endpoint.name, result);
      *slot = nullptr;
      return result;
    }
  }
  return 0;
}

int RpmsgDevice::send(const Endpoint &endpoint, const void *data, std::uint32_t len) {
  // An endpoint without a destination can learn one from the first message it receives, in
  // deliver.
  if (endpoint.dest_addr == ADDR_ANY) {
    log_err("rpmsg: endpoint %s has no destination\r\n", endpoint.name);
    return code(Error::NotFound);
  }
  return send_raw(endpoint.addr, endpoint.dest_addr, data, len);
}

int RpmsgDevice::send_raw(std::uint32_t src, std::uint32_t dst, const void *data, std::uint32_t len) {
  if (!started_) {
    return code(Error::NotReady);
  }
  // Linux gives buffers back as it reads the firmware's messages; a short wait covers a burst.
  for (std::uint32_t waited = 0;;) {
    VringBuffer buffer{};
    const Virtqueue::Take taken = tx_.peek(buffer);
    if (taken == Virtqueue::Take::Bad) {
      log_err("rpmsg: vring 0 offers a descriptor out of range\r\n");
      // peek already skipped the broken entry, so the loop tries again without counting toward the
      // wait.
      continue;
    }
    if (taken == Virtqueue::Take::None) {
      // Waits up to NO_BUFFER_WAIT_MS delays of one millisecond each, then gives up.
      if (waited == NO_BUFFER_WAIT_MS) {
        log_err("rpmsg: no buffer from Linux for %lu bytes\r\n", static_cast<unsigned long>(len));
        return code(Error::NoBuffer);
      }
      hal::delay_ms(1);
      ++waited;
      continue;
    }
    std::uint8_t *memory = shm_at(buffer.addr, buffer.len);
    if (memory == nullptr || buffer.len < HEADER_SIZE) {
      // Handed back empty: Linux sees a message too short to read and offers the buffer again.
      log_err("rpmsg: vring 0 buffer %u lies outside the shared memory\r\n", static_cast<unsigned>(buffer.head));
      tx_.consume();
      tx_.give_back(buffer.head, 0);
      continue;
    }
    // The message is too long for the 16-bit header length or for the buffer. The buffer is not
    // consumed, so it stays offered for the next send.
    if (len > 0xFFFF || len > buffer.len - HEADER_SIZE) {
      log_err("rpmsg: %lu bytes do not fit a buffer of %lu\r\n", static_cast<unsigned long>(len),
              static_cast<unsigned long>(buffer.len));
      return code(Error::TooLong);
    }
    tx_.consume();
    const MessageHeader header{src, dst, 0, static_cast<std::uint16_t>(len), 0};
    std::memcpy(memory, &header, HEADER_SIZE);
    if (len != 0) {
      std::memcpy(memory + HEADER_SIZE, data, len);
    }
    // The used length covers header and payload; for example, 10 payload bytes are reported as
    // HEADER_SIZE + 10.
    tx_.give_back(buffer.head, HEADER_SIZE + len);
    signal(tx_, tx_notify_id_);
    return 0;
  }
}

void RpmsgDevice::receive() {
  if (!started_) {
    return;
  }
  bool handed_back = false;
  for (;;) {
    VringBuffer buffer{};
    const Virtqueue::Take taken = rx_.take(buffer);
    if (taken == Virtqueue::Take::None) {
      break;
    }
    if (taken == Virtqueue::Take::Bad) {
      log_err("rpmsg: vring 1 offers a descriptor out of range\r\n");
      continue;
    }
    const std::uint8_t *memory = shm_at(buffer.addr, buffer.len);
    // Bad buffers are still returned to the used ring below, so Linux gets every buffer back
    // whatever its content.
    if (memory == nullptr || buffer.len < HEADER_SIZE) {
      log_err("rpmsg: vring 1 buffer %u lies outside the shared memory\r\n", static_cast<unsigned>(buffer.head));
    } else {
      MessageHeader header{};
      std::memcpy(&header, memory, HEADER_SIZE);
      if (header.len > buffer.len - HEADER_SIZE) {
        log_err("rpmsg: message of %u bytes in a buffer of %lu\r\n", static_cast<unsigned>(header.len),
                static_cast<unsigned long>(buffer.len));
      } else {
        deliver(header, memory + HEADER_SIZE);
      }
    }
    rx_.give_back(buffer.head, buffer.len);
    handed_back = true;
  }
  // One notification covers all buffers returned in this pass.
  if (handed_back) {
    signal(rx_, rx_notify_id_);
  }
}

void RpmsgDevice::deliver(const MessageHeader &header, const std::uint8_t *payload) {
  if (header.dst == NS_ADDR) {
    name_service(payload, header.len);
    return;
  }
  Endpoint *endpoint = find(header.dst);
  if (endpoint == nullptr) {
    log_err("rpmsg: no endpoint at address %lu\r\n", static_cast<unsigned long>(header.dst));
    return;
  }
  // The first message from a peer binds an unbound endpoint to the sender's address.
  if (endpoint->dest_addr == ADDR_ANY) {
    endpoint->dest_addr = header.src;
  }
  // Only negative callback results are logged.
  if (const int result = endpoint->callback(*endpoint, payload, header.len, header.src, endpoint->priv); result < 0) {
    log_err("rpmsg: endpoint %s refused a message (%d)\r\n", endpoint->name, result);
  }
}

void RpmsgDevice::name_service(const std::uint8_t *payload, std::uint32_t len) {
  if (len < sizeof(NsMessage)) {
    log_err("rpmsg: name service message of %lu bytes\r\n", static_cast<unsigned long>(len));
    return;
  }
  NsMessage message{};
  std::memcpy(&message, payload, sizeof message);
  // Forces a zero byte at the end of a name that fills the whole field.
  message.name[NAME_SIZE - 1] = '\0';
  // Destroy unbinds every endpoint whose destination and name both match. Any other flag value is
  // passed to bind_ as a new service.
  if (message.flags == NS_DESTROY) {
    for (Endpoint *endpoint : endpoints_) {
      if (endpoint != nullptr && endpoint->dest_addr == message.addr &&
          std::strncmp(endpoint->name, message.name, NAME_SIZE) == 0) {
        endpoint->dest_addr = ADDR_ANY;
        if (endpoint->unbind != nullptr) {
          endpoint->unbind(*endpoint);
        }
      }
    }
    return;
  }
  if (bind_ != nullptr) {
    bind_(message.name, message.addr);
  }
}

void RpmsgDevice::signal(Virtqueue &ring, std::uint32_t notify_id) {
  // Honours the other side's request not to be interrupted.
  if (!ring.signal_wanted()) {
    return;
  }
  if (const int result = notify_(nullptr, notify_id); result != 0) {
    log_err("rpmsg: signalling vring %lu failed (%d)\r\n", static_cast<unsigned long>(notify_id), result);
  }
}

} // namespace portwright::rpmsg
