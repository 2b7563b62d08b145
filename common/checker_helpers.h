// Small helpers shared by the model checkers and the MXNet model reader: the text of a failed
// "greater than" check and the reading of a true/false node attribute.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qxdk {

/// Empty when `value` > `bound`, else "<name> CHECK failed: <value> > <bound>".
std::string MakeCheckGreaterMessage(uint32_t value, uint32_t bound, const std::string& name);

/// True when `attributes` is an object whose `key` holds one of "True", "true", "T", "t", "1".
/// A missing key reads as false; a value that is not a text throws the JSON library's type error.
bool AttrIsTrue(const nlohmann::json& attributes, const std::string& key);

}  // namespace qxdk
