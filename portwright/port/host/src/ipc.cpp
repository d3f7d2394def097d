/*
 * Keeps the direct link's endpoints and inbox under a mutex of its own, and sends the hal ipc
 * calls on to the rpmsg link when that link is chosen. post_message queues a copy of the message
 * and signals the Loop side. ipc_poll, run from the main loop, swaps out the whole inbox and
 * delivers each message in order.
 */
#include "portwright_host/ipc.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_hal/ipc.hpp"
#include "portwright_host/events.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_rpmsg/link.hpp"

namespace portwright::host {
namespace {

struct Message {
  std::string endpoint;
  std::string payload;
};

// Apart from the CPU, so that posting never waits for a loop pass.
std::mutex mutex;
std::vector<hal::Endpoint *> endpoints;
std::deque<Message> inbox;
std::atomic<Link> link{Link::Direct};

hal::Endpoint *find(std::string_view name) {
  const auto it = std::find_if(endpoints.begin(), endpoints.end(),
                               [name](const hal::Endpoint *endpoint) { return endpoint->name == name; });
  return it == endpoints.end() ? nullptr : *it;
}

} // namespace

void reset_ipc() {
  {
    std::lock_guard lock(mutex);
    endpoints.clear();
    inbox.clear();
  }
  link.store(Link::Direct);
  rpmsg::link_reset();
  reset_resource_table();
}

bool set_link(Link chosen) {
  if (chosen == Link::Rpmsg) {
    auto *trace = reinterpret_cast<std::uint8_t *>(core::cm4_log);
    // The trace buffer must be reachable at TRACE_BUS_ADDRESS before the rpmsg link takes effect;
    // on failure the link stays as it was.
    if (!map_shared(TRACE_BUS_ADDRESS, {trace, core::TRACE_SIZE})) {
      return false;
    }
  }
  link.store(chosen);
  return true;
}

bool post_message(std::string_view endpoint, std::string_view payload) {
  {
    std::lock_guard lock(mutex);
    if (find(endpoint) == nullptr) {
      return false;
    }
    // Stored as owned strings, so the caller's buffers need not outlive the call; the endpoint's
    // existence is checked when the message is posted.
    inbox.push_back({std::string(endpoint), std::string(payload)});
  }
  signal_event(Side::Loop);
  return true;
}

bool endpoint_exists(std::string_view name) {
  std::lock_guard lock(mutex);
  return find(name) != nullptr;
}

std::size_t pending_messages() {
  std::lock_guard lock(mutex);
  return inbox.size();
}

} // namespace portwright::host

namespace portwright::hal {

Status ipc_init() { return host::take_refusal(host::Op::IpcInit); }

int ipc_start() { return host::link.load() == host::Link::Rpmsg ? rpmsg::link_start() : 0; }

int ipc_create_endpoint(Endpoint &endpoint, const char *name, EndpointReceive receive) {
  // A refused creation returns -1 and leaves the endpoint untouched.
  if (host::take_refusal(host::Op::EndpointCreate) != Status::Ok) {
    return -1;
  }
  if (host::link.load() == host::Link::Rpmsg) {
    return rpmsg::link_create_endpoint(endpoint, name, receive);
  }
  std::lock_guard lock(host::mutex);
  // A name that is already registered is rejected, so find sees at most one match.
  if (host::find(name) != nullptr) {
    return -1;
  }
  endpoint.name = name;
  endpoint.receive = receive;
  host::endpoints.push_back(&endpoint);
  return 0;
}

void ipc_poll() {
  if (host::link.load() == host::Link::Rpmsg) {
    rpmsg::link_poll();
    return;
  }
  std::deque<host::Message> arrived;
  {
    std::lock_guard lock(host::mutex);
    // Swapping takes every pending message at once and frees the mutex quickly. Messages posted
    // during delivery wait for the next poll instead of growing this pass.
    arrived.swap(host::inbox);
  }
  for (const host::Message &message : arrived) {
    hal::Endpoint *endpoint = nullptr;
    {
      std::lock_guard lock(host::mutex);
      // Each message's endpoint is looked up afresh under the mutex. The callback then runs with
      // the mutex released, so it may post messages or create endpoints without deadlock.
      endpoint = host::find(message.endpoint);
    }
    if (endpoint != nullptr) {
      endpoint->receive(*endpoint, reinterpret_cast<const std::uint8_t *>(message.payload.data()),
                        static_cast<std::uint32_t>(message.payload.size()));
    }
  }
}

} // namespace portwright::hal
