// The runners' standard output a statement at a time: what one statement streams is written with
// one call, so that the lines of models running on threads of their own never mix inside a line.
#pragma once

#include <ios>
#include <iostream>
#include <sstream>
#include <string>

namespace qxdk {

/// Collects what is streamed into it and writes it to standard output at once, flushed, when the
/// statement ends: `RunnerOut() << "[TIME] ... " << ms << "ms" << std::endl;`. Stream flags such
/// as std::hex last for that statement only.
class RunnerOut {
 public:
  RunnerOut() = default;
  RunnerOut(const RunnerOut&) = delete;
  RunnerOut& operator=(const RunnerOut&) = delete;
  ~RunnerOut() {
    const std::string text = buffer_.str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  }

  template <typename T>
  RunnerOut& operator<<(const T& value) {
    buffer_ << value;
    return *this;
  }
  RunnerOut& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(buffer_);
    return *this;
  }
  RunnerOut& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    manipulator(buffer_);
    return *this;
  }

 private:
  std::ostringstream buffer_;
};

}  // namespace qxdk
