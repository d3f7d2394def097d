// Writes the daemon's API document to the given file as the daemon does on the simulated machine,
// whose `ifconfig` stand-in gives the server address: what the OpenAPI checks of scripts/test read.

#include <cstdio>

#include <fmt/format.h>

#include "miner_utils/api/openapi_doc.hpp"
#include "platform_linux/platform.hpp"
#include "sim/scratch_root.hpp"
#include "sim/stand_ins.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: kestrom-apidoc FILE\n");
    return 2;
  }
  const auto doc = [] {
    const sim::ScratchRoot root;
    const sim::StandIns stand_ins(root.dir());
    return miner_utils::api::build_openapi_doc(*stand_ins.commands(platform_linux::system_commands()));
  }();
  if (auto written = miner_utils::api::write_openapi_doc(doc, argv[1]); !written) {
    fmt::print(stderr, "kestrom-apidoc: {}: {}\n", argv[1], written.error().message());
    return 1;
  }
  return 0;
}
