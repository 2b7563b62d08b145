// A writer of instruction debug streams for the tests: the record area, then the name table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qxdk::perf_test {

/// A stream under construction, in the public form (16-bit flags and name indices) or, `wide`,
/// the development form (32-bit ones).
class StreamWriter {
 public:
  explicit StreamWriter(bool wide = false) : wide_(wide) {}
  template <typename T>
  StreamWriter& Put(T v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    records_.insert(records_.end(), b, b + sizeof v);
    return *this;
  }
  StreamWriter& Flags(uint32_t flags) { return wide_ ? Put(flags) : Put(static_cast<uint16_t>(flags)); }
  StreamWriter& Name(uint32_t index) { return Flags(index); }
  /// The stream: the record area's size (plus `size_delta`), the records, `names` and the final NUL.
  std::vector<uint8_t> Build(const std::vector<std::string>& names, int32_t size_delta = 0) const {
    std::vector<uint8_t> out(4 + records_.size());
    const auto size = static_cast<uint32_t>(static_cast<int32_t>(records_.size()) + size_delta);
    std::memcpy(out.data(), &size, 4);
    std::copy(records_.begin(), records_.end(), out.begin() + 4);
    for (const std::string& n : names) {
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(0);
    }
    out.push_back(0);
    return out;
  }

 private:
  bool wide_;
  std::vector<uint8_t> records_;
};

}  // namespace qxdk::perf_test
