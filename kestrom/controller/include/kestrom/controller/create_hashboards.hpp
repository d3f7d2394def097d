#pragma once
// The first step of bringing a run's boards up: the co-processor bridge is opened and started, a
// board is built in every selected slot, and the boards whose detect line reads 1 and that pass
// the board check are kept. The boards are powered by then. Log target kestrom::controller.
//
// | situation                             | log                                        | result         |
// |---------------------------------------|--------------------------------------------|----------------|
// | the bridge cannot be opened/started   |                                            | its error      |
// | a slot's board cannot be built        | error "hashboard<i> init -> <debug form>"  | slot skipped   |
// | detect line unreadable or not 1       |                                            | slot skipped   |
// | the board check fails                 | the check's own lines                      | board dropped  |
// | no slot selected, or no board left    |                                            | an empty list  |
//
// The board check: the detect line again (error "board check failed: ..." when unreadable, info
// "is board id <i> detected?: <bool>"), then, for a present board, the EEPROM (debug "eeprom data
// [0A, FF, ...]", or error "get_eeprom_data() -> ..."), the reset line to 0, the PIC's version and
// start sequence (debug "init_pic() -> ..." on failure), the reset line to 1 (debug
// "set_reset(<level>) -> ..." on failure). Only the detect line can fail the check. The checks of
// all boards run at the same time.

#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/hashboard/serial/serial_type.hpp"
#include "m4_buffers/error.hpp"

namespace kestrom::controller {

// The surviving boards in slot order, each to be addressed from chip 0; the bridge goes into the
// record's `m4_buffs`, replacing one left there. No board of serial type Undefined can be built:
// the list is then empty, after an error line.
boost::asio::awaitable<std::expected<std::vector<BoardEntry>, m4_buffers::M4BuffersError>>
create_hashboards(std::shared_ptr<Controller> ctrl, hashboard::serial::SerialType serial);

// Whether a freshly built board takes part in the run; prepares it on the way.
boost::asio::awaitable<bool> board_check(hashboard::Hashboard &hb);

} // namespace kestrom::controller
