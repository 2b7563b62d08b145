// The test models of the packed-model writer's tests: a model record made through the writer's
// own description, with one segment, one ROI and a feature per parameter stretch, and its streams.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qxm/qx_desc.h"
#include "qxm/qxm_builder.h"

namespace qxdk::qxm_test {

template <typename T>
T Read(const std::vector<uint8_t>& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// A parameter feature of a test model: its offset in the parameter region and its byte size.
struct ParamFeature {
  uint32_t offset;
  uint32_t size;
};

// The streams of one test model.
struct TestModel {
  std::string name = "net";
  std::vector<uint8_t> inst = std::vector<uint8_t>(24, 0x11);
  std::vector<uint8_t> params = std::vector<uint8_t>(64, 0x22);
  std::vector<uint8_t> debug;
  std::vector<uint8_t> dynamic;
  std::vector<ParamFeature> param_features;
  uint32_t segments = 1;       ///< segments, each with one ROI
  uint32_t calls = 0;          ///< function calls of each segment
  bool dynamic_calls = false;  ///< the calls are dynamic: the segment has its instructions in the dynamic region
  std::string padding_text;    ///< an extra string that makes the record longer
  bool stamped = false;        ///< the record carries this runtime's version, as the compiler's writer stamps it
  bool extended = false;       ///< the record carries the extension mark and magics, as the compiler's writer's do
};

// Fills a description the way the writer does, with its segments, one ROI each and one feature per
// parameter feature (plus one input), and returns its record bytes after `desc` was serialised.
std::vector<uint8_t> MakeRecord(const TestModel& m, QxDesc& desc);
std::vector<uint8_t> MakeRecord(const TestModel& m);

/// Adds the model's record and streams to `builder`.
void Add(QxmBuilder& builder, const TestModel& m);

}  // namespace qxdk::qxm_test
