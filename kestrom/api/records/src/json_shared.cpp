/*
 * Supplies the enum tables that the generic JSON enum reader and writer use for MinerState,
 * AutotuneAlgorithm, ApiError, MinerError and the Ok/Err result of an API call. For each type,
 * names() lists the variant names in index order, has_data(i) says whether variant i carries a
 * payload, make(i) builds a variant without one, read_data(i) reads the payload of one with one,
 * and write serializes a value. The index i always means a position in that type's names() list.
 * Both error name lists are built from the variants' debug texts on first use and kept in
 * function-local statics.
 */
#include "miner_utils/lib/json_shared.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "miner_utils/api/api_json.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::lib::json {
namespace {

using api::ApiError;
using api::MinerError;
using api::MinerState;
using config::AutotuneAlgorithm;

// Variant names of an error enum, in variant order, cut from the variants' debug texts.
class DebugNames {
public:
  // Keeps each variant's debug text up to its first '('. For example, a text "UartReadError(3)"
  // gives "UartReadError". A text with no '(' is kept whole, because find returns npos and substr
  // then takes everything.
  template <typename E> explicit DebugNames(const std::vector<E> &variants) {
    for (const auto &e : variants) {
      const std::string text = debug(e);
      owned_.push_back(text.substr(0, text.find('(')));
    }
    // The views are made only after every push_back: a growing vector moves its strings, and short
    // strings live inline, so views taken earlier could dangle.
    views_.assign(owned_.begin(), owned_.end());
  }
  [[nodiscard]] std::span<const std::string_view> view() const { return views_; }

private:
  std::vector<std::string> owned_;
  // Each view refers into the matching string of owned_.
  std::vector<std::string_view> views_;
};

// The order of this array is the index order that names() and make() use for AutotuneAlgorithm.
constexpr std::array ALGORITHMS{AutotuneAlgorithm::AutoFan, AutotuneAlgorithm::Temp, AutotuneAlgorithm::Power,
                                AutotuneAlgorithm::FindMinVoltage, AutotuneAlgorithm::ChipTune};

using ApiKind = ApiError::Kind;
// Counts the ApiError kinds as UnknownError's underlying value plus one. names() then casts every
// value from 0 up to that count to a kind, so the kinds must be numbered without gaps from 0, with
// UnknownError last.
constexpr std::size_t API_ERRORS = std::to_underlying(ApiKind::UnknownError) + 1;

using RunKind = MinerError::Kind;
// Every variant, in variant order (number 15 belongs to none).
constexpr std::array RUN_ERRORS{
    RunKind::UserClkPktError,       RunKind::RxMissing,           RunKind::TxDiconnected,
    RunKind::NoHashboardsConnected, RunKind::UartReadError,       RunKind::ProjectParseError,
    RunKind::ChipTypeParseError,    RunKind::TestParseError,      RunKind::CoinParseError,
    RunKind::NetworkInfoParseError, RunKind::NoConfigFile,        RunKind::SyncHbError,
    RunKind::NoNewWorkError,        RunKind::ChipDetectError,     RunKind::BoardTypeUndefined,
    RunKind::BadSolutionError,      RunKind::ShutdownTempReached, RunKind::InitializationShutdown,
    RunKind::LockPllFailed,         RunKind::MissingCliParam,     RunKind::ClkDivError,
    RunKind::UnknownError};

} // namespace

std::span<const std::string_view> EnumInfo<MinerState>::names() { return api::MINER_STATE_NAMES; }
bool EnumInfo<MinerState>::has_data(std::size_t) { return false; }
// make casts the index straight to the enum, so MINER_STATE_NAMES must follow the enum's
// underlying values.
MinerState EnumInfo<MinerState>::make(std::size_t i) { return static_cast<MinerState>(i); }
bool EnumInfo<MinerState>::read_data(JsonReader &, std::size_t, std::optional<MinerState> &) { return false; }
void EnumInfo<MinerState>::write(std::string &out, const MinerState &value) {
  write_string(out, api::miner_state_name(value));
}

std::span<const std::string_view> EnumInfo<AutotuneAlgorithm>::names() {
  // Built once, on the first call. The names follow ALGORITHMS, so entry i of this list and
  // make(i) name the same algorithm.
  static const auto list = [] {
    std::array<std::string_view, ALGORITHMS.size()> out{};
    for (std::size_t i = 0; i < ALGORITHMS.size(); ++i) {
      out[i] = config::autotune_algorithm_name(ALGORITHMS[i]);
    }
    return out;
  }();
  return list;
}
bool EnumInfo<AutotuneAlgorithm>::has_data(std::size_t) { return false; }
AutotuneAlgorithm EnumInfo<AutotuneAlgorithm>::make(std::size_t i) { return ALGORITHMS[i]; }
bool EnumInfo<AutotuneAlgorithm>::read_data(JsonReader &, std::size_t, std::optional<AutotuneAlgorithm> &) {
  return false;
}
void EnumInfo<AutotuneAlgorithm>::write(std::string &out, const AutotuneAlgorithm &value) {
  write_string(out, config::autotune_algorithm_name(value));
}

std::span<const std::string_view> EnumInfo<ApiError>::names() {
  // Each kind is built without a message, so its debug text yields only the bare variant name.
  static const DebugNames list{[] {
    std::vector<ApiError> all;
    for (std::size_t i = 0; i < API_ERRORS; ++i) {
      all.emplace_back(static_cast<ApiKind>(i));
    }
    return all;
  }()};
  return list.view();
}
// Only InvalidMethod, InvalidUrl and UnknownError carry a payload, which read_data reads as text.
// Every other kind stands as its bare name.
bool EnumInfo<ApiError>::has_data(std::size_t i) {
  const auto kind = static_cast<ApiKind>(i);
  return kind == ApiKind::InvalidMethod || kind == ApiKind::InvalidUrl || kind == ApiKind::UnknownError;
}
ApiError EnumInfo<ApiError>::make(std::size_t i) { return ApiError{static_cast<ApiKind>(i)}; }
bool EnumInfo<ApiError>::read_data(JsonReader &r, std::size_t i, std::optional<ApiError> &out) {
  std::string text;
  if (!r.read_text(text)) {
    return false;
  }
  out = ApiError{static_cast<ApiKind>(i), std::move(text)};
  return true;
}
void EnumInfo<ApiError>::write(std::string &out, const ApiError &value) { api::write_error_object(out, value); }

std::span<const std::string_view> EnumInfo<MinerError>::names() {
  // The names follow RUN_ERRORS rather than the underlying values. Everywhere in this table, index
  // i means RUN_ERRORS[i], which is how the unused number 15 is skipped.
  static const DebugNames list{std::vector<MinerError>(RUN_ERRORS.begin(), RUN_ERRORS.end())};
  return list.view();
}
bool EnumInfo<MinerError>::has_data(std::size_t i) {
  switch (RUN_ERRORS[i]) {
  case RunKind::UartReadError:
  case RunKind::ShutdownTempReached:
  case RunKind::LockPllFailed:
  case RunKind::MissingCliParam:
  case RunKind::ClkDivError:
  case RunKind::UnknownError: return true;
  default: return false;
  }
}
MinerError EnumInfo<MinerError>::make(std::size_t i) { return MinerError{RUN_ERRORS[i]}; }
// UartReadError reads a u16 chip number, and ShutdownTempReached and LockPllFailed read an i32
// board. For example, index 18 is LockPllFailed: a board of 2 gives lock_pll_failed(2).
bool EnumInfo<MinerError>::read_data(JsonReader &r, std::size_t i, std::optional<MinerError> &out) {
  switch (RUN_ERRORS[i]) {
  case RunKind::UartReadError: {
    std::uint16_t chip = 0;
    if (!U16::read(r, chip)) {
      return false;
    }
    out = MinerError::uart_read_error(chip);
    return true;
  }
  case RunKind::ShutdownTempReached:
  case RunKind::LockPllFailed: {
    std::int32_t board = 0;
    if (!I32::read(r, board)) {
      return false;
    }
    out = RUN_ERRORS[i] == RunKind::LockPllFailed ? MinerError::lock_pll_failed(board)
                                                  : MinerError::shutdown_temp_reached(board);
    return true;
  }
  // This reached the remaining kinds that carry data (MissingCliParam, ClkDivError, UnknownError),
  // which carry a text.
  default: {
    std::string text;
    if (!r.read_text(text)) {
      return false;
    }
    out = MinerError{RUN_ERRORS[i], std::move(text)};
    return true;
  }
  }
}

void EnumInfo<MinerError>::write(std::string &out, const MinerError &value) { api::write_error_object(out, value); }

std::span<const std::string_view> EnumInfo<std::expected<void, ApiError>>::names() {
  // Ok is index 0 and Err is index 1.
  static constexpr std::array<std::string_view, 2> list{"Ok", "Err"};
  return list;
}
// Both variants report data, because Ok carries a unit value and Err carries an ApiError. make
// returns Ok whatever the index.
bool EnumInfo<std::expected<void, ApiError>>::has_data(std::size_t) { return true; }
std::expected<void, ApiError> EnumInfo<std::expected<void, ApiError>>::make(std::size_t) { return {}; }
bool EnumInfo<std::expected<void, ApiError>>::read_data(JsonReader &r, std::size_t i,
                                                        std::optional<std::expected<void, ApiError>> &out) {
  // Index 0 reads a unit value. Any other index is Err and reads a nested ApiError through the
  // ApiError table above.
  if (i == 0) {
    if (!Unit::read(r)) {
      return false;
    }
    out.emplace();
    return true;
  }
  std::optional<ApiError> error;
  if (!Enum<ApiError>::read(r, error)) {
    return false;
  }
  out = std::unexpected(std::move(*error));
  return true;
}

// Writes {"Ok":null} for success, and {"Err":<error object>} otherwise.
void EnumInfo<std::expected<void, ApiError>>::write(std::string &out, const std::expected<void, ApiError> &value) {
  if (value) {
    out += R"({"Ok":null})";
    return;
  }
  out += R"({"Err":)";
  api::write_error_object(out, value.error());
  out += '}';
}

} // namespace miner_utils::lib::json
