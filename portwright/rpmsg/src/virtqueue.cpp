#include "portwright_rpmsg/virtqueue.hpp"

#include <atomic>
#include <bit>
#include <cstring>

namespace portwright::rpmsg {
namespace {

static_assert(std::endian::native == std::endian::little, "virtio rings are little-endian");

constexpr std::uint32_t DESC_SIZE = 16;
constexpr std::uint32_t AVAIL_IDX = 2;
constexpr std::uint32_t AVAIL_RING = 4;
constexpr std::uint32_t USED_IDX = 2;
constexpr std::uint32_t USED_RING = 4;
constexpr std::uint32_t USED_ELEM_SIZE = 8;

// Linux reads and writes the rings from other cores: ring words are accessed whole, an index is read before
// the entries it covers and written after them.
std::atomic_ref<std::uint16_t> word16(std::uint8_t *at) {
  return std::atomic_ref(*reinterpret_cast<std::uint16_t *>(at));
}
std::atomic_ref<std::uint32_t> word32(std::uint8_t *at) {
  return std::atomic_ref(*reinterpret_cast<std::uint32_t *>(at));
}

} // namespace

void Virtqueue::attach(std::uint8_t *ring, std::uint16_t num, std::uint32_t align) {
  ring_ = ring;
  num_ = num;
  used_at_ = vring_used_offset(num, align);
  next_avail_ = 0;
  next_used_ = 0;
}

void Virtqueue::detach() { *this = Virtqueue{}; }

std::uint16_t Virtqueue::avail_idx() const {
  return word16(ring_ + DESC_SIZE * num_ + AVAIL_IDX).load(std::memory_order_acquire);
}

Virtqueue::Take Virtqueue::peek(VringBuffer &buffer) {
  if (ring_ == nullptr) {
    return Take::None;
  }
  const std::uint16_t offered = avail_idx();
  if (next_avail_ == offered) {
    return Take::None;
  }
  if (static_cast<std::uint16_t>(offered - next_avail_) > num_) {
    // A ring never holds more offers than entries: the index is broken. Pass over all it claims
    // at once, not entry by entry (up to 65535 passes, each logged by the caller).
    next_avail_ = offered;
    return Take::Bad;
  }
  const std::uint32_t slot = DESC_SIZE * num_ + AVAIL_RING + 2U * (next_avail_ & (num_ - 1U));
  const std::uint16_t head = word16(ring_ + slot).load(std::memory_order_relaxed);
  if (head >= num_) {
    ++next_avail_;
    return Take::Bad;
  }
  const std::uint8_t *desc = ring_ + DESC_SIZE * head;
  std::memcpy(&buffer.addr, desc, sizeof buffer.addr);
  std::memcpy(&buffer.len, desc + 8, sizeof buffer.len);
  buffer.head = head;
  return Take::Buffer;
}

void Virtqueue::consume() { ++next_avail_; }

Virtqueue::Take Virtqueue::take(VringBuffer &buffer) {
  const Take taken = peek(buffer);
  if (taken == Take::Buffer) {
    consume();
  }
  return taken;
}

void Virtqueue::give_back(std::uint16_t head, std::uint32_t len) {
  std::uint8_t *elem = ring_ + used_at_ + USED_RING + USED_ELEM_SIZE * (next_used_ & (num_ - 1U));
  word32(elem).store(head, std::memory_order_relaxed);
  word32(elem + 4).store(len, std::memory_order_relaxed);
  ++next_used_;
  word16(ring_ + used_at_ + USED_IDX).store(next_used_, std::memory_order_release);
}

bool Virtqueue::signal_wanted() const {
  const std::uint16_t flags = word16(ring_ + DESC_SIZE * num_).load(std::memory_order_acquire);
  return (flags & VRING_AVAIL_F_NO_INTERRUPT) == 0;
}

} // namespace portwright::rpmsg
