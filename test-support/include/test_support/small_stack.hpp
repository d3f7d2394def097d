#pragma once
// Runs a body on a thread with a small stack, and waits for it. A test shows that code does not
// recurse with the depth of its input by giving it far less stack than that recursion would need:
// the same proof as a huge input on the main thread's stack, at a fraction of the cost.
//
//   test_support::on_small_stack([&] { text = compact(nested_arrays(20'000)); });

#include <cstddef>
#include <functional>

namespace test_support {

// Enough for the code under test and the sanitizers' own frames, far too little for one frame per
// level of a value thousands of levels deep.
inline constexpr std::size_t SMALL_STACK = 256 * 1024;

// An exception of `body` is rethrown here.
void on_small_stack(const std::function<void()> &body, std::size_t bytes = SMALL_STACK);

} // namespace test_support
