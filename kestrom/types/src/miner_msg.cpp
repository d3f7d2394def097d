/*
 * Gives the mining-loop messages their debug texts, makes the run's message channel and the
 * one-shot reply channels, and works out a version mask's shift. JSON values are rendered by
 * walk_json driving JsonDebugWriter, which appends the text for each value, key and separator to
 * one string.
 */
#include "miner_utils/lib/miner_msg.hpp"

#include <bit>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/overloaded.hpp"
#include "miner_utils/lib/float_text.hpp"
#include "miner_utils/lib/json_walk.hpp"

namespace miner_utils::lib {
namespace {

// Collects the text in out: scalar handles leaf values, while open and close wrap arrays and
// objects.
struct JsonDebugWriter {
  std::string out;

  void scalar(const nlohmann::json &value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case nlohmann::json::value_t::number_unsigned: out += fmt::format("Number({})", value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: out += fmt::format("Number({})", value.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float:
      out += fmt::format("Number({})", miner_utils::lib::shortest(value.get<double>()));
      return;
    case nlohmann::json::value_t::string:
      out += fmt::format("String({})", common::debug_quote(value.get_ref<const std::string &>()));
      return;
    // Values read from text are never binary or discarded.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: break;
    }
    // Null, and any non-leaf type that reaches scalar, prints as Null.
    out += "Null";
  }
  void open(const nlohmann::json &value) { out += value.is_array() ? "Array [" : "Object {"; }
  void key(const std::string &name) {
    out += common::debug_quote(name);
    out += ": ";
  }
  void separator() { out += ", "; }
  void close(const nlohmann::json &value) { out += value.is_array() ? ']' : '}'; }
};

} // namespace

NewVersionMask NewVersionMask::of(std::uint32_t mask) {
  // countr_zero gives 32 for mask 0; mask 0x1FFFE000 (536862720) gives shift 13.
  return {mask, static_cast<std::uint32_t>(std::countr_zero(mask))};
}

std::pair<MinerSender, MinerReceiver> miner_channel() { return common::channel<MinerMsg>(MINER_CHANNEL_CAPACITY); }

// Capacity 1 leaves room for the single reply each request gets.
std::pair<ReplySender, common::Receiver<bool>> reply_channel() { return common::channel<bool>(1); }

std::string json_debug(const nlohmann::json &value) {
  JsonDebugWriter writer;
  walk_json(value, writer);
  // The text is moved out because the writer ends here.
  return std::move(writer.out);
}

std::string debug(const SetDifficultyParams &params) {
  return fmt::format("SetDifficultyParams {{ difficulty: {} }}",
                     miner_utils::lib::plain_decimal_point(params.difficulty));
}

std::string debug(const MinerMsg &msg) {
  return std::visit(
      common::Overloaded{
          [](const NewWork &m) {
            // extranonce1 is quoted, and params goes through json_debug.
            return fmt::format("NewWork({}, {}, {})", json_debug(m.params), common::debug_quote(m.extranonce1),
                               m.extranonce2_size);
          },
          [](const ClearWork &) { return std::string("ClearWork"); },
          [](const NewDifficulty &m) { return fmt::format("NewDifficulty({})", debug(m.params)); },
          [](const NewVersionMask &m) { return fmt::format("NewVersionMask({}, {})", m.mask, m.shift); },
          [](const Solution &m) { return fmt::format("Solution({}, {})", m.board, kestrom::types::debug(m.nonce)); },
          [](const ChangeClksAndVoltages &m) {
            // The reply sender prints only as the word Sender; its channel is not shown.
            return fmt::format("ChangeClksAndVoltages(Sender, {})", m.clocks_only);
          },
          [](const ChangeChipClks &) { return std::string("ChangeChipClks(Sender)"); },
          [](const ChangeVoltage &) { return std::string("ChangeVoltage(Sender)"); },
          [](const Shutdown &) { return std::string("Shutdown"); },
      },
      msg);
}

} // namespace miner_utils::lib
