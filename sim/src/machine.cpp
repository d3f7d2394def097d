/*
 * Builds a whole simulated machine from a MachineSetup. It creates the devices and the coprocessor
 * links, installs the peripherals for the fitted slots, and replaces the PIC of each F board with
 * two temperature sensors. It then builds the chains and, if the setup asks for them, the wiring,
 * the fans and a thermal model. The thermal model receives each fitted board's chain, a callback
 * that shows its temperature on the board's sensors, and a supply function read from the PSU and
 * power rail.
 */
#include "sim/machine.hpp"

namespace sim {
namespace {

constexpr std::array<std::uint8_t, 2> SENSOR_ADDRESSES{0x48, 0x4C};
// The sensors a BC board's PIC reads out.
constexpr std::array<std::uint8_t, 4> PIC_SENSORS{0x48, 0x49, 0x4A, 0x4B};

std::array<std::optional<chain::SlotSetup>, chain::SLOTS> chain_setups(const MachineSetup &setup) {
  // Slots without a board stay nullopt.
  std::array<std::optional<chain::SlotSetup>, chain::SLOTS> chains{};
  for (unsigned k = 0; k < chain::SLOTS; ++k) {
    if (const auto &board = setup.slots[k]) {
      chains[k] = chain::SlotSetup{board->family, board->chips, board->faults};
    }
  }
  return chains;
}

PeripheralOptions peripheral_options(const MachineSetup &setup) {
  PeripheralOptions options;
  options.psu_type = setup.psu_type;
  for (unsigned k = 0; k < chain::SLOTS; ++k) {
    options.fitted[k] = setup.slots[k].has_value();
  }
  return options;
}

} // namespace

SimMachine::SimMachine(const MachineSetup &setup)
    : devices_(platform_sim::Devices::create()), sdb_(devices_->add_rpmsg_sdb("/dev/rpmsg-sdb")),
      tty_(devices_->add_serial_line("/dev/ttyRPMSG0")),
      peripherals_(install_peripherals(*devices_, peripheral_options(setup))) {
  for (unsigned k = 0; k < chain::SLOTS; ++k) {
    const auto &board = setup.slots[k];
    if (!board || board->kind != BoardKind::F) {
      continue;
    }
    const auto &bus = peripherals_.slots[k].bus;
    // install_peripherals has already attached a PIC here because the slot is fitted; an F board
    // answers on the sensor addresses instead.
    bus->detach(PIC_ADDRESS);
    for (unsigned which = 0; which < SENSOR_ADDRESSES.size(); ++which) {
      sensors_[k][which] = std::make_shared<TempSensorModel>();
      bus->attach(SENSOR_ADDRESSES[which], sensors_[k][which]);
    }
  }
  coprocessor_ = std::make_unique<Coprocessor>(sdb_, tty_);
  chains_ = std::make_unique<chain::Chains>(chain_setups(setup));
  if (setup.wired) {
    // Wiring is optional, so a setup can leave the chains unconnected to the peripherals.
    chains_->wire(peripherals_);
  }
  if (setup.fans_turn) {
    fans_ = std::make_unique<FanModel>();
  }
  if (!setup.heated) {
    return;
  }
  std::array<std::optional<Thermal::Board>, chain::SLOTS> heated{};
  for (unsigned k = 0; k < chain::SLOTS; ++k) {
    if (!setup.slots[k]) {
      continue;
    }
    std::function<void(float)> show;
    if (setup.slots[k]->kind == BoardKind::F) {
      // An F board's temperature goes to both of its sensor models.
      show = [sensors = sensors_[k]](float celsius) {
        for (const auto &sensor : sensors) {
          sensor->set_temperature(celsius);
        }
      };
    } else {
      // Other boards report their temperature through the PIC, the same value for each of its four
      // sensors.
      show = [pic = peripherals_.slots[k].pic](float celsius) {
        for (const std::uint8_t sensor : PIC_SENSORS) {
          pic->set_temperature(sensor, celsius);
        }
      };
    }
    heated[k] = Thermal::Board{chains_->chain(k), std::move(show)};
  }
  auto supply = [psu = peripherals_.psu, power = peripherals_.power] {
    // With the power rail off, the supply reads 0 whatever the PSU is set to.
    return power->is_on() ? psu->output_millivolts() : 0.0;
  };
  thermal_ = std::make_unique<Thermal>(std::move(heated), std::move(supply));
}

SimMachine::~SimMachine() {
  // Members are reset explicitly in this order; thermal_ goes before chains_, whose chains it was
  // given.
  fans_.reset();
  thermal_.reset();
  chains_.reset();
  coprocessor_.reset();
}

platform::Platform SimMachine::platform() const { return devices_->platform(); }

std::shared_ptr<TempSensorModel> SimMachine::sensor(unsigned slot, unsigned which) const {
  // at throws for a bad slot or sensor index; a slot without an F board has no sensor set here.
  return sensors_.at(slot).at(which);
}

} // namespace sim
