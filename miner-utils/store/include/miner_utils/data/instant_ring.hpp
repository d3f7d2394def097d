#pragma once
// Instants, oldest first, in a circular buffer: appending and dropping the oldest entries take
// no allocation while the buffer has room, which keeps the per-nonce statistics path free of
// allocations. The buffer grows only when an append finds it full: doubling up to GROW_STEP
// entries, then by GROW_STEP, so that a list that outgrows its reserve late in a long run (a
// board's shares) takes a bounded block rather than twice its size.

#include <cstddef>
#include <vector>

#include "miner_utils/data/time.hpp"

namespace miner_utils::data {

class InstantRing {
public:
  static constexpr std::size_t GROW_STEP = 4096;

  InstantRing() = default;
  InstantRing(const InstantRing &other);
  InstantRing(InstantRing &&other) noexcept;
  InstantRing &operator=(const InstantRing &other);
  InstantRing &operator=(InstantRing &&other) noexcept;
  ~InstantRing() = default;

  // Room for `capacity` entries; never shrinks.
  void reserve(std::size_t capacity);
  [[nodiscard]] std::size_t capacity() const { return buf_.size(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // Entry `i`, 0 being the oldest; `i` below size().
  [[nodiscard]] Instant operator[](std::size_t i) const {
    // head_ + i stays below twice the room: one subtraction instead of a division.
    const std::size_t at = head_ + i;
    return buf_[at < buf_.size() ? at : at - buf_.size()];
  }
  [[nodiscard]] Instant front() const { return buf_[head_]; }
  [[nodiscard]] Instant back() const { return (*this)[size_ - 1]; }

  void push_back(Instant t);
  // Drops the `n` oldest entries (at most size()).
  void pop_front(std::size_t n);
  // Empties the list; its room stays.
  void clear();

  friend bool operator==(const InstantRing &a, const InstantRing &b);

private:
  std::vector<Instant> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace miner_utils::data
