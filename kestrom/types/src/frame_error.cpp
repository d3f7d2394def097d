/*
 * Maps each FrameError to a user message and a debug name, with fallback strings for values
 * outside the enum.
 */
#include "kestrom/types/frame_error.hpp"

namespace kestrom::types {

std::string_view message(FrameError e) {
  switch (e) {
  case FrameError::ReturnTooShort: return "chip return too short";
  }
  return "unknown frame error";
}

std::string debug(FrameError e) {
  switch (e) {
  case FrameError::ReturnTooShort: return "ReturnTooShort";
  }
  return "Unknown";
}

} // namespace kestrom::types
