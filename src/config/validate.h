// Validation of a loaded configuration, after its defaults: a file the agent cannot work with is
// refused at start rather than failing later, cycle after cycle.
#pragma once

#include <string_view>

#include "config/config.h"

namespace tamro::config {

// "server URL \"URL\" is not an http or https URL" or "server URL \"URL\" has no host".
Status check_server_url(std::string_view url);

// The loaded configuration after its defaults, in this order: collectors switched on without the
// keys they need ("collector NAME is enabled but collectors.NAME.KEY is empty|invalid", first in
// name order); times and sizes above what the agent's arithmetic can carry ("KEY is VALUE, above
// the limit of MAX (MEANING)"); "spool.path PATH: not a directory" when something other than a
// directory is in its place.
Status validate(const Config& cfg);

}  // namespace tamro::config
