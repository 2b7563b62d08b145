// Writing MXNet parameter files for the front-end tests.
#include "testsupport/mxnet_param_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "testsupport/scoped_temp_dir.h"

namespace qxdk::testing {
namespace {

// Lays out the bytes of an MXNet parameter file: a typed helper packs an array into a record,
// BuildMxnetParamFile strings the records and then the names together, and WriteMxnetParamFile
// puts the bytes in a file. The builder notes where the parts start, so that PatchBytes can
// overwrite a chosen field before the write. The record count and the name count are stored
// separately and may differ.
template <typename T>
MxnetParamRecord MakeRecord(int32_t type_flag, const std::vector<uint64_t>& dims, const std::vector<T>& values) {
  MxnetParamRecord record;
  record.dims = dims;
  record.type_flag = type_flag;
  record.data.resize(values.size() * sizeof(T));
  // The guard keeps memcpy from being handed the null pointer that an empty vector's data() may
  // return.
  if (!values.empty()) std::memcpy(record.data.data(), values.data(), record.data.size());
  return record;
}

}  // namespace

MxnetParamRecord Int8Record(const std::vector<uint64_t>& dims, const std::vector<int8_t>& values) {
  return MakeRecord(5, dims, values);
}
MxnetParamRecord Uint8Record(const std::vector<uint64_t>& dims, const std::vector<uint8_t>& values) {
  return MakeRecord(3, dims, values);
}
MxnetParamRecord Int32Record(const std::vector<uint64_t>& dims, const std::vector<int32_t>& values) {
  return MakeRecord(4, dims, values);
}
MxnetParamRecord Float32Record(const std::vector<uint64_t>& dims, const std::vector<float>& values) {
  return MakeRecord(0, dims, values);
}

std::string LittleEndian(uint64_t value, size_t width) {
  std::string bytes;
  // Lowest byte first: 0x112 at width 8 gives 12 01 and six zero bytes. The width may be at most
  // 8, since a 64-bit shift by 64 is undefined.
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

MxnetParamFile BuildMxnetParamFile(const std::vector<MxnetParamRecord>& records, const std::vector<std::string>& names,
                                   uint64_t list_magic, uint64_t reserved) {
  MxnetParamFile file;
  std::string& out = file.bytes;
  out += LittleEndian(list_magic, 8) + LittleEndian(reserved, 8) + LittleEndian(records.size(), 8);
  for (const MxnetParamRecord& record : records) {
    // The header is three 8-byte words, so the first offset is 24.
    file.record_offsets.push_back(out.size());
    out += LittleEndian(record.magic, 4) + LittleEndian(record.dims.size(), 4);
    for (uint64_t dim : record.dims) out += LittleEndian(dim, 8);
    out += LittleEndian(record.dev_type, 4) + LittleEndian(record.dev_id, 4) +
           LittleEndian(static_cast<uint32_t>(record.type_flag), 4) + record.data;
  }
  file.name_count_offset = out.size();
  out += LittleEndian(names.size(), 8);
  for (const std::string& name : names) {
    file.name_offsets.push_back(out.size());
    out += LittleEndian(name.size(), 8) + name;
  }
  return file;
}

std::string PatchBytes(std::string bytes, size_t offset, const std::string& replacement) {
  if (bytes.size() < offset + replacement.size()) bytes.resize(offset + replacement.size());
  bytes.replace(offset, replacement.size(), replacement);
  return bytes;
}

std::string WriteMxnetParamFile(const std::string& bytes) {
  static std::atomic<int> counter{0};
  const std::string path = ProcessTempFile("mxnet_params_" + std::to_string(counter++) + ".params");
  // The temporary stream closes at the end of this statement, before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace qxdk::testing
