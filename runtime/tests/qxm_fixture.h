// Packed-model files made byte by byte for the runtime's tests: models with features, segments,
// function calls, regions and checksums laid out as the writer lays them, with switches for the
// faults and forms the loader must handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/current_march.h"

namespace qxdk::testing_qxm {

struct FixtureCall {
  uint8_t core = 0;
  uint32_t time_us = 0;
  bool dynamic = false;
  uint32_t dynamic_inst_bytes = 16;  ///< dynamic calls: instruction bytes in the dynamic region
  uint32_t jit_words = 2;            ///< dynamic calls: auxiliary words
};

struct FixtureSegment {
  uint32_t type = 0;  ///< 0 device segment, else the CPU operator
  uint8_t core_mask = 1;
  uint32_t stage_group = 0;
  uint8_t operator_version[3] = {};
  std::vector<uint32_t> inputs;   ///< feature indices it reads
  std::vector<uint32_t> outputs;  ///< feature indices it writes
  std::vector<FixtureCall> calls;
  /// Input regions of the extended entry: (feature index, begin N H W C, size N H W C).
  struct Roi {
    uint32_t feature;
    int32_t region[8];
  };
  std::vector<Roi> rois;
};

struct FixtureFeature {
  std::string name;
  uint32_t element_type = 1;  ///< int8
  uint32_t layout = 0;
  uint32_t dims[4] = {1, 4, 4, 8};     ///< valid and aligned N, H, W, C
  uint32_t aligned[4] = {0, 0, 0, 0};  ///< 0: as the valid ones
  uint8_t flags = 0;
  uint32_t region_type = 1;  ///< 1 model input
  uint32_t input_source = 0;
  uint32_t size_a = 0;
  uint32_t size_c = 0;
  uint32_t definer = 0;
  std::vector<uint8_t> values;      ///< quantisation values (scales as float bytes, or shifts)
  std::string description;          ///< empty: none
  bool binary_description = false;  ///< tagged binary block; else tagged text unless `plain_description`
  bool plain_description = false;
  std::vector<uint32_t> real_dims;  ///< extended entry; empty: none
};

struct FixtureModel {
  std::string name = "net";
  uint32_t march = QXRT_MARCH_V31;
  uint32_t version_major = 3;
  uint32_t version_minor = 15;
  uint8_t core_count = 1;
  bool extended = true;
  uint32_t heap_size = 0;
  uint32_t inst_bytes = 256;
  uint32_t param_bytes = 512;
  uint32_t debug_bytes = 0;
  std::vector<FixtureFeature> features;
  std::vector<uint32_t> inputs;   ///< feature indices
  std::vector<uint32_t> outputs;  ///< feature indices
  std::vector<FixtureSegment> segments;
  std::string description;  ///< tagged text; empty: none
};

struct FixtureFile {
  uint32_t march = QXRT_MARCH_V31;
  uint32_t version_major = 3;
  uint32_t version_minor = 15;
  std::vector<FixtureModel> models;
  bool reverse_table = false;  ///< the model table lists the records in descending offset order
  bool share_params = false;   ///< every model uses the parameters of the first
  bool with_tag = true;
  std::string tag = "fixture";
  uint32_t file_size = 0;  ///< when larger than the laid-out bytes, zeros are added up to it
};

/// One input (feature 0, int8 1x4x4x8) and one output (feature 1), one device segment with one call.
FixtureModel SimpleModel(const std::string& name = "net");

/// The bytes of the file.
std::vector<uint8_t> BuildFixture(const FixtureFile& file);
/// A file with one SimpleModel of march V31.
std::vector<uint8_t> SimpleFile(const std::string& name = "net");

/// File offsets of the named parts of model `index` in the bytes of BuildFixture (for faults).
struct FixtureOffsets {
  uint32_t record;  ///< file offset of the record
  uint32_t inst;
  uint32_t params;
};
FixtureOffsets OffsetsOf(const std::vector<uint8_t>& bytes, uint32_t index);

}  // namespace qxdk::testing_qxm
