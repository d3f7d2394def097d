/*
 * Simulates the sysfs attribute files of a set of named LEDs. Reads and writes take a path, which
 * locate maps to an LED and an attribute, and they change or report that LED's trigger and timer
 * delays. open returns a Handle that keeps the model alive through a shared_ptr and sends each
 * write back to LedModel::write by LED name and attribute. Every public method takes mutex_. Tests
 * can make an LED's writes fail, and can read back a timestamped log of the writes that succeeded.
 */
#include "sim/led_model.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "common/clock.hpp"
#include "platform/path.hpp"

namespace sim {
namespace {

// Only these names are accepted as a trigger, and read lists them in this order.
constexpr std::array TRIGGERS{"none", "timer", "oneshot", "heartbeat", "default-on", "transient", "mmc0"};

std::error_code error(std::errc code) { return std::make_error_code(code); }

bool known_trigger(std::string_view name) {
  for (const std::string_view trigger : TRIGGERS) {
    if (trigger == name) {
      return true;
    }
  }
  return false;
}

// Writes from the caller go straight to the model under the names fixed at open, so the LED is
// looked up again on each write.
class Handle final : public ledctl::AttributeFile {
public:
  Handle(std::shared_ptr<LedModel> model, std::string led, std::string attribute)
      : model_(std::move(model)), led_(std::move(led)), attribute_(std::move(attribute)) {}

  std::expected<void, std::error_code> write(std::string_view text) override {
    return model_->write(led_, attribute_, text);
  }

private:
  std::shared_ptr<LedModel> model_;
  std::string led_;
  std::string attribute_;
};

} // namespace

std::shared_ptr<LedModel> LedModel::create() {
  // open calls shared_from_this, which needs the model to be owned by a shared_ptr from the start;
  // create provides that.
  std::shared_ptr<LedModel> model(new LedModel());
  model->add("red_led_fp");
  model->add("green_led_fp");
  return model;
}

void LedModel::add(const std::string &led) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing LED's state as it is, so adding a name twice does nothing.
  leds_.try_emplace(led);
}

void LedModel::remove(const std::string &led) {
  std::lock_guard lock(mutex_);
  // Removing an unknown name does nothing; later writes through a Handle for a removed LED fail
  // with no_such_device.
  leds_.erase(led);
}

void LedModel::fail_writes(const std::string &led, std::error_code failure) {
  std::lock_guard lock(mutex_);
  // at throws std::out_of_range for an unknown LED. The failure stays in place until it is
  // replaced with an empty error_code.
  leds_.at(led).failure = failure;
}

LedModel::State LedModel::state(const std::string &led) const {
  std::lock_guard lock(mutex_);
  // Returns a copy; at throws for an unknown LED.
  return leds_.at(led).state;
}

std::vector<LedModel::Write> LedModel::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void LedModel::clear_writes() {
  std::lock_guard lock(mutex_);
  writes_.clear();
}

std::expected<std::pair<std::string, std::string>, std::error_code>
LedModel::locate(const std::filesystem::path &file) const {
  // locate does not lock; open and read call it with mutex_ already held.
  const auto normal = file.lexically_normal();
  for (const auto &[name, led] : leds_) {
    // The file must sit directly in the LED's directory; lexical normalising lets paths such as
    // ".../leds/red_led_fp/./trigger" match too.
    if (platform::path("/sys/devices/platform/led/leds/" + name).lexically_normal() != normal.parent_path()) {
      continue;
    }
    const auto attribute = normal.filename().string();
    // trigger is always present, but delay_on and delay_off exist only while the trigger is
    // "timer"; other names fall through to no_such_file_or_directory.
    if (attribute == "trigger" ||
        ((attribute == "delay_on" || attribute == "delay_off") && led.state.trigger == "timer")) {
      return std::pair{name, attribute};
    }
  }
  return std::unexpected(error(std::errc::no_such_file_or_directory));
}

std::expected<std::unique_ptr<ledctl::AttributeFile>, std::error_code>
LedModel::open(const std::filesystem::path &file) {
  std::lock_guard lock(mutex_);
  const auto found = locate(file);
  if (!found) {
    return std::unexpected(found.error());
  }
  // The returned handle holds a shared_ptr to the model, so the model outlives every handle.
  return std::make_unique<Handle>(shared_from_this(), found->first, found->second);
}

std::expected<std::string, std::error_code> LedModel::read(const std::filesystem::path &file) {
  std::lock_guard lock(mutex_);
  const auto found = locate(file);
  if (!found) {
    return std::unexpected(found.error());
  }
  const auto &[name, attribute] = *found;
  const auto &state = leds_.at(name).state;
  if (attribute == "delay_on") {
    return std::to_string(state.delay_on) + "\n";
  }
  if (attribute == "delay_off") {
    return std::to_string(state.delay_off) + "\n";
  }
  // The active trigger is shown in brackets; with "timer" this gives "none [timer] oneshot
  // heartbeat default-on transient mmc0\n".
  std::string listing;
  for (const std::string_view trigger : TRIGGERS) {
    if (!listing.empty()) {
      listing += ' ';
    }
    if (trigger == state.trigger) {
      listing += '[';
      listing += trigger;
      listing += ']';
    } else {
      listing += trigger;
    }
  }
  return listing + "\n";
}

std::expected<void, std::error_code> LedModel::write(const std::string &name, const std::string &attribute,
                                                     std::string_view value) {
  std::lock_guard lock(mutex_);
  const auto it = leds_.find(name);
  if (it == leds_.end()) {
    return std::unexpected(error(std::errc::no_such_device));
  }
  auto &led = it->second;
  // An injected failure returns before any parsing, so the state is not changed and the write is
  // not logged.
  if (led.failure) {
    return std::unexpected(led.failure);
  }
  // The kernel takes a value with or without its trailing newline.
  if (value.ends_with('\n')) {
    value.remove_suffix(1);
  }
  if (attribute == "trigger") {
    if (!known_trigger(value)) {
      return std::unexpected(error(std::errc::invalid_argument));
    }
    led.state.trigger = std::string(value);
  } else {
    // A handle opened while the trigger was "timer" gets no_such_device on delay writes once the
    // trigger has changed.
    if (led.state.trigger != "timer") {
      return std::unexpected(error(std::errc::no_such_device));
    }
    unsigned ms = 0;
    // Rejects an empty value, a sign, trailing characters such as "100 ", and a number too big for
    // unsigned, because from_chars then reports result_out_of_range.
    const auto [end, parsed] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (parsed != std::errc{} || end != value.data() + value.size()) {
      return std::unexpected(error(std::errc::invalid_argument));
    }
    (attribute == "delay_on" ? led.state.delay_on : led.state.delay_off) = ms;
  }
  // Only writes that succeed are logged, with the value stored without its newline.
  writes_.push_back({common::Clock::now(), name, attribute, std::string(value)});
  return {};
}

} // namespace sim
