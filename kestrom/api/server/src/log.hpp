#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::api {

inline const common::Log log{"miner_utils::api"};

} // namespace kestrom::api

// The update's steps, in miner_utils::api, log the same target.
namespace miner_utils::api {

using kestrom::api::log;

} // namespace miner_utils::api
