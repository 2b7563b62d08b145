// MXNet parameter files written by tests: records of any form, the file's bytes
// with the offsets of its parts, and byte patches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk::testing {

/// One array record as it is stored; every field may hold a value the reader refuses.
struct MxnetParamRecord {
  uint32_t magic = 0xF993FAC8u;
  std::vector<uint64_t> dims;  // stored as `ndim` entries; `ndim` is their number
  uint32_t dev_type = 1;
  uint32_t dev_id = 0;
  int32_t type_flag = 5;
  std::string data;  // raw little-endian elements
};

MxnetParamRecord Int8Record(const std::vector<uint64_t>& dims, const std::vector<int8_t>& values);
MxnetParamRecord Uint8Record(const std::vector<uint64_t>& dims, const std::vector<uint8_t>& values);
MxnetParamRecord Int32Record(const std::vector<uint64_t>& dims, const std::vector<int32_t>& values);
MxnetParamRecord Float32Record(const std::vector<uint64_t>& dims, const std::vector<float>& values);

/// A whole file and where its parts start.
struct MxnetParamFile {
  std::string bytes;
  std::vector<size_t> record_offsets;
  size_t name_count_offset = 0;
  std::vector<size_t> name_offsets;  // of each name's length word
};

/// The file of `records` named `names`, with the header's list magic and reserved word.
MxnetParamFile BuildMxnetParamFile(const std::vector<MxnetParamRecord>& records, const std::vector<std::string>& names,
                                   uint64_t list_magic = 0x112, uint64_t reserved = 0);

/// The little-endian bytes of `value`.
std::string LittleEndian(uint64_t value, size_t width);

/// `bytes` with `replacement` written over it from `offset` on (growing it when needed).
std::string PatchBytes(std::string bytes, size_t offset, const std::string& replacement);

/// Writes `bytes` to a new file of the test's temporary directory and returns its path.
std::string WriteMxnetParamFile(const std::string& bytes);

}  // namespace qxdk::testing
