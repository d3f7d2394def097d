/*
 * Boots the core once, then runs its loop step forever.
 */
#include "portwright_core/firmware.hpp"

int main() {
  portwright::core::boot();
  for (;;) {
    portwright::core::loop_once();
  }
}
