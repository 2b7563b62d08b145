// The "greater than" check message and the true/false attribute reader.
#include "common/checker_helpers.h"

#include <nlohmann/json.hpp>

namespace qxdk {

std::string MakeCheckGreaterMessage(uint32_t value, uint32_t bound, const std::string& name) {
  // Equal values fail too: 64 against 64 for "w" gives "w CHECK failed: 64 > 64", the condition
  // that did not hold.
  if (value > bound) return "";
  return name + " CHECK failed: " + std::to_string(value) + " > " + std::to_string(bound);
}

bool AttrIsTrue(const nlohmann::json& attributes, const std::string& key) {
  std::string text = "False";
  if (attributes.is_object() && attributes.contains(key)) text = attributes.at(key).get<std::string>();
  // The match is exact: "TRUE" or "yes" reads as false without an error.
  return text == "True" || text == "true" || text == "T" || text == "t" || text == "1";
}

}  // namespace qxdk
