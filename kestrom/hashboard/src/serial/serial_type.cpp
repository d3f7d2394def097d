/*
 * Gives the display name of a serial type; a value outside the enumerators is also named
 * "Undefined".
 */
#include "kestrom/hashboard/serial/serial_type.hpp"

namespace kestrom::hashboard::serial {

std::string_view name(SerialType type) {
  switch (type) {
  case SerialType::BmSerialBC: return "BmSerialBC";
  case SerialType::BmSerialF: return "BmSerialF";
  case SerialType::Undefined: return "Undefined";
  }
  return "Undefined";
}

} // namespace kestrom::hashboard::serial
