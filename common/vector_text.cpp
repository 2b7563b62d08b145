// Short texts of value lists for messages.
#include "common/vector_text.h"

namespace qxdk {

// Joins values through a lambda that puts a comma before all but the first, and relies on
// std::to_string promoting int8_t to int, so -8 prints as a number.
std::string FormatVectorElided(const std::vector<int8_t>& values) {
  std::string text;
  auto append = [&text](int8_t value) {
    if (!text.empty()) text += ", ";
    text += std::to_string(value);
  };
  if (values.size() > 7) {
    for (size_t i = 0; i < 5; ++i) append(values[i]);
    text += ", ..., " + std::to_string(values.back());
  } else {
    for (int8_t value : values) append(value);
  }
  if (values.size() > 6) text += " (" + std::to_string(values.size()) + " elements)";
  return text;
}

}  // namespace qxdk
