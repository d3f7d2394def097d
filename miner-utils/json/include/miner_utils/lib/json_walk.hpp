#pragma once
// A parsed value visited depth-first with its open containers on a heap stack, not the call
// stack: writing a value back out never overflows, however deep it nests.

#include <vector>

#include <nlohmann/json.hpp>

namespace miner_utils::lib {

// The visitor is called, in document order, with:
//   scalar(value)      a value that is neither an array nor an object;
//   open(container)    before the first member of an array or object;
//   key(name)          before each member of an object;
//   separator()        between two members;
//   close(container)   after the last member.
template <class Visitor> void walk_json(const nlohmann::json &value, Visitor &&visitor) {
  struct Open {
    const nlohmann::json *container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const auto enter = [&](const nlohmann::json &v) {
    if (v.is_structured()) {
      visitor.open(v);
      open.push_back({&v, v.cbegin()});
    } else {
      visitor.scalar(v);
    }
  };
  enter(value);
  while (!open.empty()) {
    Open &top = open.back();
    if (top.next == top.container->cend()) {
      visitor.close(*top.container);
      open.pop_back();
      continue;
    }
    const auto member = top.next++;
    if (member != top.container->cbegin()) {
      visitor.separator();
    }
    if (top.container->is_object()) {
      visitor.key(member.key());
    }
    enter(*member); // may grow the stack: top is not used after this
  }
}

} // namespace miner_utils::lib
