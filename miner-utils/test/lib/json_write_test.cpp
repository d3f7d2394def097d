#include "miner_utils/lib/json_write.hpp"

#include <gtest/gtest.h>

#include "miner_utils/lib/miner_msg.hpp"
#include "test_support/small_stack.hpp"

namespace miner_utils::lib {
namespace {

using Json = nlohmann::json;

// Built by moves, never copies: a copy of a value this deep would itself recurse.
Json nested_arrays(std::size_t depth) {
  Json value = Json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonWrite, CompactReadsAsTheLibraryWritesIt) {
  const Json cases[] = {
      Json::parse(R"([1,-2,1.5,1e20,true,null,"a\"b\n",[],{}])"),
      Json::parse(R"({"b":{"y":[1,{"z":[]}],"x":"\u0001"},"a":[[],[[]]]})"),
      Json("\xff ok"), // invalid UTF-8 is replaced, not thrown
      Json(0.1),
      Json::object(),
  };
  for (const auto &value : cases) {
    EXPECT_EQ(compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Text from a pool nests at most 128 deep, but a value built any other way must not take the
// stack with it when it is written out or logged: written on a small stack, a value nested far
// deeper than that stack could hold one frame per level.
TEST(JsonWrite, WritesAValueNestedFarBeyondTheReaderCap) {
  constexpr std::size_t DEPTH = 20'000;
  const Json deep = nested_arrays(DEPTH);
  std::string text;
  std::string debug_text;
  test_support::on_small_stack([&] {
    text = compact(deep);
    debug_text = json_debug(deep);
  });
  ASSERT_EQ(text.size(), 2 * DEPTH);
  EXPECT_EQ(text.substr(0, 3), "[[[");
  EXPECT_EQ(text.substr(text.size() - 3), "]]]");
  EXPECT_EQ(debug_text.size(), std::string("Array [").size() * DEPTH + DEPTH);
}

} // namespace
} // namespace miner_utils::lib
