#pragma once
// The device side of one virtio split ring that Linux placed in shared memory. Linux owns the descriptors and
// offers buffers through the available ring; the firmware takes them in order and hands each back through the
// used ring.
//
// Layout for `num` entries and alignment `align`:
//   0               descriptors: num x {addr u64, len u32, flags u16, next u16}
//   16 num          available ring: flags u16, idx u16, ring[num] u16, used_event u16
//   align_up(..)    used ring: flags u16, idx u16, ring[num] {id u32, len u32}, avail_event u16
// The indexes run freely and are taken modulo num.

#include <cstdint>

namespace portwright::rpmsg {

// Linux asks not to be signalled when buffers come back.
inline constexpr std::uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;

[[nodiscard]] constexpr std::uint32_t vring_used_offset(std::uint32_t num, std::uint32_t align) {
  return (16 * num + 2 * (3 + num) + align - 1) & ~(align - 1);
}

[[nodiscard]] constexpr std::uint32_t vring_size(std::uint32_t num, std::uint32_t align) {
  return vring_used_offset(num, align) + 2 * 3 + 8 * num;
}
static_assert(vring_size(16, 16) == 438);

// One buffer Linux offered: the descriptor's head index, its address as Linux gave it and its length.
struct VringBuffer {
  std::uint16_t head;
  std::uint64_t addr;
  std::uint32_t len;
};

class Virtqueue {
public:
  enum class Take : std::uint8_t {
    None,   // nothing offered
    Buffer, // `buffer` holds the next one
    Bad,    // the next entry names no descriptor; it was passed over
  };

  // `ring` is where the ring lies here; `num` a power of two and `align` a power of two of at least 4.
  void attach(std::uint8_t *ring, std::uint16_t num, std::uint32_t align);
  void detach();
  [[nodiscard]] bool attached() const { return ring_ != nullptr; }

  // Looks at the next offered buffer without taking it; Bad entries are passed over as with take.
  [[nodiscard]] Take peek(VringBuffer &buffer);
  // Takes the buffer peek showed.
  void consume();
  [[nodiscard]] Take take(VringBuffer &buffer);

  // Hands a buffer back with the number of bytes written into it.
  void give_back(std::uint16_t head, std::uint32_t len);

  // Whether Linux wants a signal for buffers handed back.
  [[nodiscard]] bool signal_wanted() const;

private:
  [[nodiscard]] std::uint16_t avail_idx() const;

  std::uint8_t *ring_ = nullptr;
  std::uint16_t num_ = 0;
  std::uint32_t used_at_ = 0;
  std::uint16_t next_avail_ = 0;
  std::uint16_t next_used_ = 0;
};

} // namespace portwright::rpmsg
