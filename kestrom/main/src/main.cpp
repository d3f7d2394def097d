// kestrom: the mining daemon on the board.

#include "kestrom/main/serve_api.hpp"
#include "kestrom/main/startup.hpp"
#include "platform_linux/platform.hpp"

int main(int argc, char **argv) {
  return kestrom::main::run_daemon(argc, argv, [] {
    return kestrom::main::Board{platform_linux::make_platform(), kestrom::main::serve_api, nullptr};
  });
}
