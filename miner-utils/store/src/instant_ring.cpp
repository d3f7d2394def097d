/*
 * Keeps instants in a growable ring buffer: head_ indexes the oldest entry in buf_, size_ counts
 * the entries, and buf_.size() is the room. Appends and front drops move no data until the buffer
 * grows.
 */
#include "miner_utils/data/instant_ring.hpp"

#include <algorithm>
#include <utility>

namespace miner_utils::data {

// The copy holds the same entries in the same room, starting at the front of its buffer.
InstantRing::InstantRing(const InstantRing &other) : buf_(other.buf_.size()), size_(other.size_) {
  for (std::size_t i = 0; i < size_; ++i) {
    buf_[i] = other[i];
  }
}

// The source is left with head and size at zero.
InstantRing::InstantRing(InstantRing &&other) noexcept
    : buf_(std::move(other.buf_)), head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}

InstantRing &InstantRing::operator=(InstantRing &&other) noexcept {
  buf_ = std::move(other.buf_);
  head_ = std::exchange(other.head_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

InstantRing &InstantRing::operator=(const InstantRing &other) {
  if (this != &other) {
    InstantRing copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void InstantRing::reserve(std::size_t capacity) {
  if (capacity <= buf_.size()) {
    return;
  }
  // Growing copies the entries in order to the front, so head_ restarts at 0; a capacity that is
  // not larger is ignored.
  std::vector<Instant> grown(capacity);
  for (std::size_t i = 0; i < size_; ++i) {
    grown[i] = (*this)[i];
  }
  buf_ = std::move(grown);
  head_ = 0;
}

void InstantRing::push_back(Instant t) {
  if (size_ == buf_.size()) {
    const std::size_t room = buf_.size();
    // The room doubles while it is under GROW_STEP (0 becomes 1), then grows by GROW_STEP.
    reserve(room < GROW_STEP ? std::max<std::size_t>(1, 2 * room) : room + GROW_STEP);
  }
  const std::size_t at = head_ + size_;
  // head_ and size_ are both below the room here, so one subtraction wraps the index: with room 4,
  // head 3 and size 2, the entry is written at index 1.
  buf_[at < buf_.size() ? at : at - buf_.size()] = t;
  ++size_;
}

void InstantRing::pop_front(std::size_t n) {
  n = std::min(n, size_);
  // An empty ring clamps n to 0 and returns here, which also keeps the modulo away from a room of
  // zero.
  if (n == 0) {
    return;
  }
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
}

void InstantRing::clear() {
  head_ = 0;
  size_ = 0;
}

// Only the entries, in order, are compared; room and head position are not.
bool operator==(const InstantRing &a, const InstantRing &b) {
  if (a.size_ != b.size_) {
    return false;
  }
  for (std::size_t i = 0; i < a.size_; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

} // namespace miner_utils::data
