#pragma once
// The fan PWM channels of the simulated board as plain files under the platform's root:
// "/sys/class/pwm/pwmchip8" with the speed outputs pwm0 to pwm3 ("period", "duty_cycle",
// "enable"), "pwmchip0" and "pwmchip4" with the tachometers pwm0 and pwm2 ("capture"), and
// "export" and "unexport" in every chip. The channel folders exist from the start, so nothing
// needs exporting; what is written to "unexport" stays in that plain file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sim {

class FanTree {
public:
  // Creates the tree (set the platform's root first); captures read "0 0".
  static FanTree create();

  // Fan 1 to 4's tachometer, as the kernel shows a capture: "<period> <duty>\n" in ns.
  void set_capture(unsigned fan, std::uint32_t period_ns, std::uint32_t duty_ns) const;
  void set_capture_text(unsigned fan, std::string_view line) const;

  // An attribute of fan 1 to 4's speed output ("period", "duty_cycle", "enable"); empty when
  // never written.
  [[nodiscard]] std::string output(unsigned fan, std::string_view attribute) const;
  // What was last written to a chip's "unexport".
  [[nodiscard]] std::string unexported(unsigned chip) const;

  // The folder of PWM chip N; remove it to take the chip away.
  [[nodiscard]] static std::filesystem::path chip_dir(unsigned chip);
  [[nodiscard]] static std::filesystem::path output_dir(unsigned fan);
  [[nodiscard]] static std::filesystem::path capture_dir(unsigned fan);
};

} // namespace sim
