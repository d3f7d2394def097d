/*
 * Gives each channel error enum two texts, a sentence for fmt display and a bare enumerator name
 * for debug output. Both come from one texts() overload per enum, so a new enumerator needs only
 * one new case there to appear in both outputs.
 */
#include "common/channel_error.hpp"

#include <string_view>

namespace common {
namespace {

// Both views point at string literals, so they stay valid after texts() returns and can be copied
// or formatted freely.
struct Texts {
  std::string_view display;
  std::string_view debug;
};

Texts texts(SendError e) {
  switch (e) {
  case SendError::Closed: return {"sending on a closed channel", "Closed"};
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer;
  // both texts are then empty.
  return {"", ""};
}

Texts texts(TrySendError e) {
  switch (e) {
  case TrySendError::Full: return {"sending on a full channel", "Full"};
  // Closed reads the same here as for SendError, so the display text alone does not tell a
  // blocking send from a try-send.
  case TrySendError::Closed: return {"sending on a closed channel", "Closed"};
  }
  return {"", ""};
}

Texts texts(RecvError e) {
  switch (e) {
  case RecvError::Closed: return {"receiving on a closed channel", "Closed"};
  }
  return {"", ""};
}

Texts texts(TryRecvError e) {
  switch (e) {
  case TryRecvError::Empty: return {"receiving on an empty channel", "Empty"};
  // Disconnected gets its own sentence apart from Empty; its debug text is just the enumerator
  // name, "Disconnected".
  case TryRecvError::Disconnected: return {"receiving on an empty and disconnected channel", "Disconnected"};
  }
  return {"", ""};
}

} // namespace

// Each debug() copies the short name into an owned string.
std::string debug(SendError e) { return std::string(texts(e).debug); }
std::string debug(TrySendError e) { return std::string(texts(e).debug); }
std::string debug(RecvError e) { return std::string(texts(e).debug); }
std::string debug(TryRecvError e) { return std::string(texts(e).debug); }

} // namespace common

// Hands the display sentence to the string_view formatter, so fmt::format("{}",
// common::TrySendError::Full) yields "sending on a full channel".
fmt::format_context::iterator fmt::formatter<common::SendError>::format(common::SendError e,
                                                                        fmt::format_context &ctx) const {
  return fmt::formatter<fmt::string_view>::format(common::texts(e).display, ctx);
}

fmt::format_context::iterator fmt::formatter<common::TrySendError>::format(common::TrySendError e,
                                                                           fmt::format_context &ctx) const {
  return fmt::formatter<fmt::string_view>::format(common::texts(e).display, ctx);
}

fmt::format_context::iterator fmt::formatter<common::RecvError>::format(common::RecvError e,
                                                                        fmt::format_context &ctx) const {
  return fmt::formatter<fmt::string_view>::format(common::texts(e).display, ctx);
}

fmt::format_context::iterator fmt::formatter<common::TryRecvError>::format(common::TryRecvError e,
                                                                           fmt::format_context &ctx) const {
  return fmt::formatter<fmt::string_view>::format(common::texts(e).display, ctx);
}
