/*
 * Decides whether the params of a "mining.notify", in array or object form, are too big to pass
 * on, and says why. `field` finds each of the eight fields by position or by name, and `too_long`
 * measures a string against that field's byte limit. `work_over_limits` checks the merkle branch
 * list first, then each other field, and then the total value count from `too_many_values`. It
 * returns the first refusal it finds.
 */
#include "work_limits.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace stratum {
namespace {

using nlohmann::json;

// Counts every JSON value, the params container itself included.
constexpr std::size_t MAX_VALUES = 64;
constexpr std::size_t HASH_DIGITS = 64;
// Index of "merkle_branches" in FIELDS, and so its position in the array form.
constexpr std::size_t BRANCHES_AT = 4;

struct Field {
  std::string_view name;
  std::size_t max_size;
};

// In the order of the array form.
constexpr std::array<Field, 8> FIELDS{{{"job_id", 128},
                                       {"prev_hash", HASH_DIGITS},
                                       {"coinbase1", 32768},
                                       {"coinbase2", 32768},
                                       {"merkle_branches", HASH_DIGITS},
                                       {"bbversion", 8},
                                       {"nbits", 8},
                                       {"ntime", 8}}};

// Params that are neither an array nor an object yield no fields, and an array too short for `at`
// yields none for that field.
const json *field(const json &params, std::size_t at) {
  if (params.is_array()) {
    return at < params.size() ? &params[at] : nullptr;
  }
  if (params.is_object()) {
    const auto found = params.find(std::string(FIELDS[at].name));
    return found != params.end() ? &*found : nullptr;
  }
  return nullptr;
}

// Only strings are measured. Numbers, arrays and the like pass here, whatever their size.
std::optional<std::string> too_long(const json &value, const Field &f) {
  if (value.is_string() && value.get_ref<const std::string &>().size() > f.max_size) {
    return fmt::format("{} of {} bytes, expected at most {}", f.name, value.get_ref<const std::string &>().size(),
                       f.max_size);
  }
  return std::nullopt;
}

// More values than any job has, counted without recursion: a pool's line may nest deeply.
bool too_many_values(const json &params) {
  std::size_t counted = 0;
  std::vector<const json *> todo{&params};
  while (!todo.empty()) {
    const json *value = todo.back();
    todo.pop_back();
    ++counted;
    if (value->is_structured()) {
      // Adds the values already popped, those still queued and this container's children. For
      // example, an eight-string array at the root gives 1 + 0 + 8 = 9, which is within the limit,
      // so its eight strings are queued.
      if (counted + todo.size() + value->size() > MAX_VALUES) {
        return true;
      }
      for (const auto &inner : *value) {
        todo.push_back(&inner);
      }
    }
  }
  return false;
}

} // namespace

std::optional<std::string> work_over_limits(const json &params) {
  // Branches go first, so 33 branches alongside an over-long job_id report "33 merkle branches,
  // expected at most 32".
  if (const json *branches = field(params, BRANCHES_AT); branches != nullptr && branches->is_array()) {
    if (branches->size() > MAX_MERKLE_BRANCHES) {
      return fmt::format("{} merkle branches, expected at most {}", branches->size(), MAX_MERKLE_BRANCHES);
    }
    for (const auto &branch : *branches) {
      // The 64-digit limit of the merkle_branches field applies to each branch on its own.
      if (auto refused = too_long(branch, FIELDS[BRANCHES_AT])) {
        return refused;
      }
    }
  }
  for (std::size_t at = 0; at < FIELDS.size(); ++at) {
    const json *value = field(params, at);
    // The branches field was handled above. As an array it would pass `too_long` unmeasured
    // anyway.
    if (at == BRANCHES_AT || value == nullptr) {
      continue;
    }
    if (auto refused = too_long(*value, FIELDS[at])) {
      return refused;
    }
  }
  if (too_many_values(params)) {
    return fmt::format("more than {} values", MAX_VALUES);
  }
  return std::nullopt;
}

} // namespace stratum
