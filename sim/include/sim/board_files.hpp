#pragma once
// The files of the board's system image that the daemon reads or writes, laid out under a board
// root: the host name, root's shadow entry (password "kestrom"), the DHCP network settings, the
// folders the daemon writes into (/usr/html, /tmp, /root, /dev), the eMMC boot partitions' force_ro
// switches and the eMMC's partition table (booted from partition 2, no SD card). What is present
// is kept, as a board keeps its files.

#include <filesystem>

namespace sim {

inline constexpr char BOARD_ROOT_PASSWORD[] = "kestrom";

void install_board_files(const std::filesystem::path &root);

} // namespace sim
