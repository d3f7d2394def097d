#pragma once
// The daemon's error enums with their fixed texts: display text through fmt ("{}"), debug
// text through `debug(e)`, variant number through `number(e)`. The JSON forms of ApiError and
// MinerError are in error_json.hpp, kept apart so that this header stays light.

#include "miner_utils/api/api_client_error.hpp"
#include "miner_utils/api/api_error.hpp"
#include "miner_utils/api/hashboard_error.hpp"
#include "miner_utils/api/miner_ctl_error.hpp"
#include "miner_utils/api/miner_error.hpp"
