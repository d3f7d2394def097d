/*
 * Lays down a fixed set of board files and folders under a given root, the way a fresh board would
 * have them. Folders are made first, then each listed file is written atomically, but only if
 * nothing exists at its path yet. Failures to create a folder or write a file are not reported;
 * that entry is simply left absent.
 */
#include "sim/board_files.hpp"

#include <string_view>
#include <system_error>

#include "common/file.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

// SHA-512 crypt of BOARD_ROOT_PASSWORD.
constexpr std::string_view SHADOW = "root:$6$kestromsim$UaWYKkP.98gjvy3Z.oHmNQH4pGXN6wJ58gVLDiABHN44VeHWFdYmekF3D6kXgj"
                                    "MmJ8EgbQWDzHxP.pRsjQjoC/:19000:0:99999:7:::\n"
                                    "daemon:*:19000:0:99999:7:::\n";

constexpr std::string_view INTERFACES = "auto lo\niface lo inet loopback\n\nauto eth0\n"
                                        "iface eth0 inet dhcp\n  pre-up /etc/network/nfs_check\n"
                                        "  wait-delay 15\n  hostname $(hostname)\n  udhcpc_opts -t 30\n";

struct BoardFile {
  std::string_view path;
  std::string_view text;
};

constexpr BoardFile FILES[]{
    {"etc/hostname", "kestrom-sim\n"},
    {"etc/shadow", SHADOW},
    {"etc/network/interfaces", INTERFACES},
    {"sys/block/mmcblk1boot0/force_ro", "1\n"},
    {"sys/block/mmcblk1boot1/force_ro", "1\n"},
    // The stand-ins' partition table (sim/commands/sgdisk): the eMMC's partitions 2 and 3.
    {".sim/gpt/mmcblk1/2", "1\n"},
    {".sim/gpt/mmcblk1/3", "0\n"},
};

constexpr std::string_view FOLDERS[]{"usr/html", "tmp", "root", "dev"};

} // namespace

void install_board_files(const fs::path &root) {
  std::error_code ignored;
  for (const auto folder : FOLDERS) {
    fs::create_directories(root / folder, ignored);
  }
  for (const auto &file : FILES) {
    const auto path = root / file.path;
    // A file already present is kept as it is, so running this again, or over a root a test has
    // edited, changes nothing a test put there.
    if (!fs::exists(path, ignored)) {
      fs::create_directories(path.parent_path(), ignored);
      (void)common::write_file_atomic(path, file.text);
    }
  }
}

} // namespace sim
