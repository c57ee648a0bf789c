#pragma once

#include <nlohmann/json.hpp>

namespace core {

// The one loosely typed value of the program: keeps key order and keeps
// integers and reals apart.
using Value = nlohmann::ordered_json;

}  // namespace core
