// Typed decoding of the configuration tree into the records of config.h. A null value leaves the
// zero value; keys the records do not name are ignored; a wrong type fails with a yaml-style
// "cannot unmarshal" text naming the key's path.
#pragma once

#include "config/config.h"
#include "config/yaml_tree.h"

namespace tamro::config {

// The whole file as written, before normalisation and defaults.
Result<Config> decode_config(const Node& root);

}  // namespace tamro::config
