#pragma once
// A visitor of a std::variant made of one callable per alternative:
//   std::visit(common::Overloaded{[](const A &a) { ... }, [](const B &b) { ... }}, value);

namespace common {

template <class... F> struct Overloaded : F... { using F::operator()...; };

} // namespace common
