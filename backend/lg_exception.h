// The exception type of the layer-group code.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace qxdk {

/// The one exception type of the compiler: thrown by the layer-group code (for example when the
/// exchange with the adviser fails) and caught by the search.
class LgException : public std::exception {
 public:
  explicit LgException(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

}  // namespace qxdk
