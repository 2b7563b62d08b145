// The MXNet parameter file: the named arrays (weights, biases, shifts, scales, tables) saved
// beside a symbol file, read into two parallel lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

/// One array record of the parameter file. The defaults are the values a field keeps when the
/// file ends before it.
struct MxnetParamArray {
  uint32_t magic = 0xF993FAC8u;
  uint32_t ndim = 4;
  /// Outermost first; positions at or beyond `ndim` keep 1, so (a, b) reads as (a, b, 1, 1).
  uint64_t dims[4] = {1, 1, 1, 1};
  uint32_t dev_type = 1;
  uint32_t dev_id = 0;
  /// The element type code: 0 float32, 3 uint8, 4 int32, 5 int8; exactly that vector is filled.
  int32_t type_flag = 5;
  std::vector<int8_t> int8_data;
  std::vector<uint8_t> uint8_data;
  std::vector<int32_t> int32_data;
  std::vector<float> float32_data;
};

/// The record magic of an array and the list magic of the file.
inline constexpr uint32_t kMxnetArrayMagic = 0xF993FAC8u;
inline constexpr uint64_t kMxnetListMagic = 0x112;
/// The largest dimension a record may hold.
inline constexpr uint64_t kMxnetMaxParamDim = 12245932;

/// Reads the file at `path` into `names` and `arrays` (name i belongs to array i; names keep
/// their "arg:" and "aux:" prefixes). Every malformed or short file stops the process; a return
/// means both lists hold the whole file.
void ReadMxnetParams(const std::string& path, std::vector<std::string>& names, std::vector<MxnetParamArray>& arrays);

}  // namespace qxdk
