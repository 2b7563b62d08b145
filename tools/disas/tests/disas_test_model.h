// Hand-made packed models for the listing's tests: features, segments, function calls and model
// fields set case by case, made into a record through the writer's own description and packed by
// the builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/model/qxm_records.h"

namespace qxdk::disas_test {

struct TestFeature {
  std::string name = "f";
  FeatureInfo info{};           ///< every field but the offsets
  std::vector<uint8_t> values;  ///< the quantisation values' bytes
  std::string description;      ///< stored bytes ("" shows nothing)
  std::vector<uint32_t> real_dims;
  std::vector<uint32_t> real_strides;
};

struct TestCall {
  FunccallInfo info{};    ///< every field but the offsets
  int64_t worst_us = -1;  ///< the extension's worst time; -1: the execution time
};

struct TestSegment {
  std::string name = "seg";
  uint32_t operator_type = 0;
  uint8_t core_mask = 1;
  uint8_t version[3] = {0, 0, 0};
  std::vector<uint32_t> uses;     ///< feature indexes
  std::vector<uint32_t> defines;  ///< feature indexes
  std::vector<TestCall> calls;
  std::vector<uint32_t> roi_inputs;  ///< feature indexes, one ROI each
  std::vector<RoiEntry> rois;
  uint32_t single_dynamic_n = 0;
  int32_t dynamic_n_index = 0;
  uint32_t cache_unit = 0;
  uint32_t cache_bound = 0;
  std::vector<uint32_t> cache_table;  ///< L, the sizes, the times
  uint32_t dynamic_n = 0;             ///< the extension's dynamic-n word (stages)
};

struct TestModel {
  std::string name = "net";
  uint32_t march = 0x313356;  // "V31"
  std::string options = "--march doraq";
  std::string compiler_version = "qxdk-cc 3.49.15";
  std::string model_file = "net.qxir";
  std::string param_file;
  uint32_t model_crc = 7;
  uint32_t param_crc = 9;
  uint64_t op_count = 1000;
  uint8_t cores = 1;
  uint8_t pes = 1;
  std::string description;
  std::vector<TestFeature> features = {TestFeature{}};
  std::vector<uint32_t> inputs;   ///< feature indexes
  std::vector<uint32_t> outputs;  ///< feature indexes
  std::vector<TestSegment> segments = {TestSegment{}};
  bool extended = true;
  uint32_t version[3] = {3, 15, 55};  ///< the runtime version the model is stored with
  uint8_t has_debug = 0;
  uint32_t intermediate = 0, heap = 0, extra = 0;
  uint32_t legacy_dynamic_words = 0;
  std::vector<uint8_t> inst = std::vector<uint8_t>(32, 0x11);
  std::vector<uint8_t> params = std::vector<uint8_t>(16, 0x22);
  std::vector<uint8_t> debug;
  std::vector<uint8_t> dynamic;
};

/// The handle of feature i.
inline uint64_t HandleOf(uint32_t i) { return 0x8000000000000000ull | (uint64_t{i} + 1) << 8; }

/// The model's record bytes.
std::vector<uint8_t> MakeRecord(const TestModel& model);

/// A packed model file of the models, for `march`; with `tag`, the header carries it.
std::vector<uint8_t> MakeFile(const std::vector<TestModel>& models, uint32_t march = 0x313356,
                              const std::string& tag = "");

/// A text description block ('t', 'X', 't', 0xC0 head) and a binary one.
std::string TextBlock(const std::string& text);
std::string BinaryBlock(const std::string& bytes);

/// A feature with valid and aligned dimensions `dims`, `type`, a layout, DDR and region 1.
TestFeature MakeFeature(const std::string& name, uint32_t id, std::vector<uint32_t> dims, uint32_t type);

}  // namespace qxdk::disas_test
