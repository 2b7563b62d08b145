// Small packed models and compiled-model pieces for the tests of the packed-model tools: a model
// record made through the writer's description, with parameter features, one segment (or a list of
// accelerator and CPU segments) whose function calls give a parameter register among 6 or 12 register slots, and
// instruction streams that reach the parameters through it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qxm/qxm_builder.h"

namespace qxdk::packed_test {

inline constexpr uint32_t kMarchQ7 = 0x203751;
inline constexpr uint32_t kMarchQ7A = 0x413751;
inline constexpr uint32_t kMarchV31 = 0x313356;

template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
}

/// A parameter feature: its offset in the parameter region and its byte size (a multiple of 16).
struct ParamFeature {
  uint32_t offset;
  uint32_t size;
};

/// A function call of the model's one segment: the words of the instruction (or, when dynamic,
/// the dynamic) stream it covers and the register slot of type 6 (the parameter register), or -1.
struct Call {
  uint32_t first_word = 0;
  uint32_t words = 0;
  int param_register = -1;
  int second_param_register = -1;  ///< a second slot of type 6: a corrupted allocation
  bool dynamic = false;
  uint8_t core = 0;  ///< the core that runs the call
};

/// One segment of a model: an accelerator segment (type 0) with its function calls, or a CPU
/// segment (the operator type, not 0) without any.
struct Segment {
  uint32_t type = 0;
  std::vector<Call> calls;
};

struct Model {
  std::string name = "net";
  uint32_t march = kMarchQ7A;
  std::vector<uint8_t> inst = std::vector<uint8_t>(8, 0);
  std::vector<uint8_t> params;
  std::vector<uint8_t> debug;
  std::vector<uint8_t> dynamic;
  std::vector<ParamFeature> param_features;
  std::vector<Call> calls;
  /// The segments in order; when empty, the model has one accelerator segment of `calls`.
  std::vector<Segment> segments;
  /// The compiler's build text of the record.
  std::string compiler_build = "version: test";
  /// Compiler version of the record (major, minor, patch); the running one when major is 0.
  uint32_t compiler[3] = {0, 0, 0};
  std::vector<std::string> inputs = {"in"};
  std::vector<std::array<uint32_t, 4>> input_dims;  ///< valid N, H, W, C per input (zeros when missing)
  std::vector<std::string> outputs = {"out"};
  std::string description;                      ///< the model's description text (none when empty)
  std::vector<std::string> input_descriptions;  ///< per input (none when missing or empty)
};

/// A first-generation stream ("Q7A", or "Q7 " with `q7`) that loads from each of `offsets` through
/// register `reg`: a value set, a load and its check per offset, then a return.
std::vector<uint8_t> FirstGenerationStream(uint32_t reg, const std::vector<uint32_t>& offsets, bool q7 = false);
/// A second-generation stream: one memory word per offset addressing register `reg`.
std::vector<uint8_t> SecondGenerationStream(uint32_t reg, const std::vector<uint32_t>& offsets);
/// The offsets the register-`reg` value sets of a first-generation stream hold, in order.
std::vector<int32_t> FirstGenerationOffsets(const uint8_t* bytes, size_t size, uint32_t reg, bool q7 = false);
/// The offsets of a second-generation stream's memory words.
std::vector<int32_t> SecondGenerationOffsets(const uint8_t* bytes, size_t size);

/// Parameter bytes: `size` bytes counting up from `seed`.
std::vector<uint8_t> Blob(size_t size, uint8_t seed);

/// The record of `m`, its checksums matching its streams.
std::vector<uint8_t> MakeRecord(const Model& m);
/// Adds `m` to `builder`.
void Add(QxmBuilder& builder, const Model& m);
/// A packed model file holding `models` (laid out in that order), with `tag`.
std::vector<uint8_t> MakeFile(const std::vector<Model>& models, const std::string& tag = "");
/// The five pieces of `m` as files of the compiler: the 16-byte magic of each kind, then its bytes.
struct Pieces {
  std::vector<uint8_t> desc, inst, param, dynamic, debug;
};
Pieces MakePieces(const Model& m);

/// Reads a packed model file back into a builder.
QxmBuilder LoadFile(const std::vector<uint8_t>& file);

/// File offsets of the entries of model `model` in a packed model file, found through its model
/// table and record as a reader finds them: the record, feature entry `feature` (zone 2), segment
/// entry `segment` (zone 4) and function call `call` of that segment.
size_t RecordOffsetIn(const std::vector<uint8_t>& file, uint32_t model);
size_t FeatureOffsetIn(const std::vector<uint8_t>& file, uint32_t model, uint32_t feature);
size_t SegmentOffsetIn(const std::vector<uint8_t>& file, uint32_t model, uint32_t segment);
size_t FuncallOffsetIn(const std::vector<uint8_t>& file, uint32_t model, uint32_t segment, uint32_t call);

}  // namespace qxdk::packed_test
