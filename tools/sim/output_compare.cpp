// The comparison of a finished run's outputs with the reference model: reading the model file, and
// per output the reference lookup, the rebuilt filter and conv3d outputs, the element-type
// alignment, the regions (dynamic N, output padding) and the comparison itself.
#include "tools/sim/output_compare.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "common/directories.h"
#include "common/report.h"
#include "common/runtime_status.h"
#include "common/startup.h"
#include "common/t4.h"
#include "runtime/base/current_march.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/layout/feature_data.h"
#include "runtime/layout/quantize.h"
#include "runtime/model/qxm_load.h"
#include "runtime/run/run_instance.h"
#include "sim/output_rebuild.h"
#include "sim/reference_model.h"
#include "sim/tensor_compare.h"

namespace qxdk {

namespace {

using U4 = T4<uint32_t>;

// These two values are the work argument of qxrtRiGetOutputData. The first goes with aligned_bytes
// and the second with valid_bytes, so a caller that changes one has to change the other.
constexpr int32_t kWorkAsStoredPadded = 1;  // native order over the aligned dims, or the record form
constexpr int32_t kWorkNativeValid = 2;     // native order over the valid dims, no padding

// The operator types below are matched against what qxrtGetFeatureOperatorType returns, so the
// numbers must agree with the runtime's own numbering.
constexpr int32_t kOutputByFilter = 8;
constexpr int32_t kOutputByConv3d = 9;
constexpr int32_t kOutputByMagic = 10;
constexpr int32_t kOutputByModelInputGatherElements = 14;

constexpr uint8_t kMagicValue[16] = {0xFE, 0xEF, 0xDC, 0xCD, 0xBA, 0xAB, 0x98, 0x89,
                                     0x76, 0x67, 0x54, 0x45, 0x32, 0x23, 0x10, 0x01};

/// One output copy from the runtime, released with this object.
class OutputCopy {
 public:
  // The runtime allocates the buffer and stores its address in data_. It reports no length here,
  // so size is the caller's word and must be the byte count that belongs to work and this output.
  OutputCopy(int32_t ri_id, uint32_t index, int32_t work, uint64_t size) : size_(size) {
    QXDK_CHECK_RUNTIME_STATUS(qxrtRiGetOutputData(&data_, ri_id, index, work));
  }
  ~OutputCopy() {
    // The buffer came from the runtime, so it goes back through the runtime's memory hook and not
    // through delete or free.
    if (data_ != nullptr) g_qxrt_memory_hook.free_hook(data_);
  }
  // A copied object would hold the same pointer and release the buffer a second time.
  OutputCopy(const OutputCopy&) = delete;
  OutputCopy& operator=(const OutputCopy&) = delete;
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data_); }
  uint64_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  uint64_t size_ = 0;
};

/// What the comparison reads of one output.
struct OutputFacts {
  qxrt_feature_handle_t feature = 0;
  uint32_t element_type = 0;
  U4 valid;
  U4 aligned;
  uint32_t valid_bytes = 0;
  uint32_t aligned_bytes = 0;
  std::string name;
  // A negative index means the output has no dynamic batch count, and CompareRunOutputs then
  // compares the whole batch.
  int32_t dynamic_n_index = -1;
  int32_t operator_type = 0;
  // ReadFacts leaves this empty. CompareRunOutputs fills it for conv3d outputs only, because only
  // their rebuild reads it.
  std::string description;
};

U4 Dims(const uint32_t d[4]) { return U4(d[0], d[1], d[2], d[3]); }

OutputFacts ReadFacts(qxrt_feature_handle_t feature) {
  OutputFacts f;
  f.feature = feature;
  int32_t type = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureElementType(&type, feature));
  f.element_type = static_cast<uint32_t>(type);
  // One array serves both queries, so the valid dims have to be moved into f.valid before the
  // aligned query overwrites them.
  uint32_t dims[4] = {};
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureValidDimension(dims, feature));
  f.valid = Dims(dims);
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureAlignedDimension(dims, feature));
  f.aligned = Dims(dims);
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureValidTotalByteSize(&f.valid_bytes, feature));
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureAlignedTotalByteSize(&f.aligned_bytes, feature));
  const char* name = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureName(&name, feature));
  // Building a std::string from a null pointer is undefined, so an unnamed feature gets the empty
  // name.
  f.name = name != nullptr ? name : "";
  QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetFeatureDynamicNIndex(&f.dynamic_n_index, feature));
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureOperatorType(&f.operator_type, feature));
  return f;
}

/// The output's feature description as text (up to its first zero byte); empty when it has none.
std::string DescriptionText(qxrt_feature_handle_t feature) {
  uint32_t size = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureDescriptionSize(&size, feature));
  const void* data = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureDescription(&data, feature));
  if (data == nullptr || size == 0) return {};
  const auto* text = static_cast<const char*>(data);
  // The size bounds the scan, so a description without a terminating zero is taken whole and never
  // read past its end.
  return std::string(text, strnlen(text, size));
}

/// The reference of an output: under its name with "_inhardwarelayout", its name, then its name
/// with "0"; the first usable tensor wins.
std::optional<ReferenceTensor> LookUpReference(const ReferenceModel* model, const std::string& name) {
  // An output named "scores" tries "scores_inhardwarelayout", then "scores", then "scores0". A
  // candidate that is found without data does not end the search.
  for (const std::string& candidate : {name + "_inhardwarelayout", name, name + "0"}) {
    ReferenceTensor tensor = FindReferenceTensor(model, candidate);
    if (tensor.HasData()) return tensor;
  }
  return std::nullopt;
}

// The first factor is widened so that the whole product is computed in 64 bits: 65536 x 65536 x 1
// x 1 gives 4294967296, where 32-bit arithmetic would wrap to 0.
uint64_t ElementCount(const U4& d) { return uint64_t{d.n} * d.h * d.w * d.c; }

/// A float64 reference as float32 values (the runtime's conversions take float32).
std::vector<float> ReferenceAsFloat(const ReferenceTensor& reference) {
  // The shape alone sets how much is read, so the tensor's data must hold at least this many
  // elements of its type.
  const uint64_t count = ElementCount(reference.shape);
  std::vector<float> values(count);
  if (reference.element_type == ELEMENT_TYPE_FLOAT32) {
    std::memcpy(values.data(), reference.data.data(), count * sizeof(float));
  } else {
    // Any type but float32 is read here as float64, so callers must rule out the other types
    // first, as AlignElementTypes does. The memcpy avoids reading a double through a byte pointer
    // that may not be aligned for it.
    for (uint64_t i = 0; i < count; ++i) {
      double v = 0;
      std::memcpy(&v, reference.data.data() + i * sizeof(double), sizeof(double));
      values[i] = static_cast<float>(v);
    }
  }
  return values;
}

/// Brings a quantised output and a floating-point reference to one element type: scale-quantised
/// outputs are dequantised to float32, shift-quantised references quantised to the output's type.
void AlignElementTypes(uint32_t index, const OutputFacts& facts, const U4& valid, ReferenceTensor& simulated,
                       ReferenceTensor& reference) {
  // Only a floating-point reference against an output that is not float32 needs work. Integer
  // references stay as they are, and a float64 reference for a float32 output also goes on
  // unconverted, which is why CompareTensors is given both element types.
  const bool float_reference =
      reference.element_type == ELEMENT_TYPE_FLOAT32 || reference.element_type == ELEMENT_TYPE_FLOAT64;
  if (!float_reference || facts.element_type == ELEMENT_TYPE_FLOAT32) return;
  int32_t quantization = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureQuantiType(&quantization, facts.feature));
  // Type 2 is scale quantisation: the simulated side moves to float32 and the reference is left
  // alone.
  if (quantization == 2) {
    const float* scales = nullptr;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureScaleValues(&scales, facts.feature));
    uint32_t element_size = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetElementSize(&element_size, facts.element_type));
    QXDK_CHECK(element_size != 0);
    // The count comes from the bytes actually held and must match the dims handed to the runtime.
    // An int8 output of 1x2x2x3 holds 12 bytes, so 12 elements, and becomes 48 bytes of float32.
    const uint64_t count = simulated.data.size() / element_size;
    QXDK_CHECK(count == ElementCount(valid));
    std::vector<uint8_t> values(count * sizeof(float));
    QXDK_CHECK_RUNTIME_STATUS(qxrtUnquantizeByScale(reinterpret_cast<float*>(values.data()), facts.element_type,
                                                    valid.n, valid.h, valid.w, valid.c, scales, simulated.data.data()));
    simulated.data = std::move(values);
    simulated.element_type = ELEMENT_TYPE_FLOAT32;
  } else if (quantization == 1) {
    // Type 1 is shift quantisation and goes the other way: the reference is quantised to the
    // output's type, so the simulated bytes stay untouched.
    const uint8_t* shifts = nullptr;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureShiftValues(&shifts, facts.feature));
    const std::vector<float> values = ReferenceAsFloat(reference);
    // The runtime reads as many floats as valid describes, so a reference of another element count
    // has to be stopped before the call.
    QXDK_CHECK(values.size() == ElementCount(valid));
    std::vector<uint8_t> quantized(facts.valid_bytes, 0);
    QXDK_CHECK_RUNTIME_STATUS(
        qxrtQuantize(quantized.data(), facts.element_type, valid.n, valid.h, valid.w, valid.c, shifts, values.data()));
    reference.data = std::move(quantized);
    reference.element_type = facts.element_type;
  } else {
    ReportErrorAndExit("Invalid quantization type for feature ", index);
  }
}

/// The simulated tensor of an output; no value for an output that is not compared (a batched
/// first-generation filter output). `valid` may change with the rebuild.
std::optional<ReferenceTensor> SimulatedTensor(int32_t ri_id, uint32_t index, const OutputFacts& facts,
                                               const ReferenceTensor& reference, bool second_generation, U4& valid) {
  RebuiltOutputFacts rebuilt;
  rebuilt.output_index = index;
  rebuilt.name = facts.name;
  rebuilt.element_type = facts.element_type;
  rebuilt.valid_dims = facts.valid;
  rebuilt.aligned_dims = facts.aligned;
  rebuilt.aligned_byte_size = facts.aligned_bytes;
  // Filter outputs are rebuilt from the padded copy, with a different routine for each generation.
  // The rebuild may write valid, and the caller later counts elements with that value instead of
  // facts.valid.
  if (facts.operator_type == kOutputByFilter) {
    // A first-generation filter output with a batch other than 1 is not compared, so no copy is
    // fetched and the rebuild gets a null buffer of size 0.
    if (!second_generation && facts.valid.n != 1) {
      return RebuildFilterOutputV1(nullptr, 0, rebuilt, reference, valid);
    }
    const OutputCopy copy(ri_id, index, kWorkAsStoredPadded, facts.aligned_bytes);
    if (second_generation) return RebuildFilterOutputV2(copy.bytes(), copy.size(), rebuilt, reference, valid);
    return RebuildFilterOutputV1(copy.bytes(), copy.size(), rebuilt, reference, valid);
  }
  // The conv3d rebuild depends on facts.description, so the caller must have filled it. When the
  // rebuild gives no tensor, control falls through to the plain copy below.
  if (facts.operator_type == kOutputByConv3d) {
    int32_t layout = 0;
    QXDK_CHECK_RUNTIME_STATUS(qxrtGetFeatureLayoutType(&layout, facts.feature));
    const OutputCopy copy(ri_id, index, kWorkAsStoredPadded, facts.aligned_bytes);
    if (std::optional<ReferenceTensor> tensor =
            RebuildConv3dOutput(copy.bytes(), copy.size(), rebuilt, facts.description)) {
      return tensor;
    }
  }
  // Every other output is fetched without padding, so the valid dims and valid_bytes describe the
  // buffer exactly.
  const OutputCopy copy(ri_id, index, kWorkNativeValid, facts.valid_bytes);
  return ReferenceTensor(facts.name, facts.valid, facts.element_type, copy.bytes(), facts.valid_bytes);
}

// Outputs of these operator types are compared over their full shape even when they carry a
// dynamic batch index.
bool InDynamicNExceptions(int32_t operator_type) {
  return operator_type == kOutputByDetectionPostProcess || operator_type == kOutputByRcnnPostProcess ||
         operator_type == kOutputByDetectionPostProcessStableSort || operator_type == kOutputByAuxDppStableSort ||
         operator_type == kOutputByFilter || operator_type == kOutputByModelInputGatherElements;
}

/// A magic output's check: 0 when it holds the magic value, else 1 after its message.
int CheckMagicOutput(int32_t ri_id, uint32_t index, const OutputFacts& facts) {
  // The size is checked first because the memcmp below reads 16 bytes whatever the output holds.
  if (facts.aligned_bytes != sizeof(kMagicValue)) {
    std::fprintf(stderr, "OUTPUT_BY_MAGIC should contains 16 bytes of valid data\n");
    return 1;
  }
  const OutputCopy copy(ri_id, index, kWorkAsStoredPadded, facts.aligned_bytes);
  if (std::memcmp(copy.bytes(), kMagicValue, sizeof(kMagicValue)) != 0) {
    std::fprintf(stderr, "value of OUTPUT_BY_MAGIC does not match reference\n");
    return 1;
  }
  return 0;
}

}  // namespace

std::shared_ptr<ReferenceModel> LoadReferenceModel(const std::string& path) {
  // A directory opens as a stream whose end lies past any size.
  if (IsDirectory(path)) ReportErrorAndExit("cannot open file (for reading): ", path, " ", std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) ReportErrorAndExit("cannot open file (for reading): ", path, " ", StreamErrorText(in, errno));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg returns -1 on failure, which must not turn into a huge unsigned size. The buffer stays
  // empty then, and the check below reports the error.
  std::vector<char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  if (!bytes.empty()) in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A read that ends short sets the stream's fail state, so a file that shrank after it was
  // measured is refused here. An empty file passes and is left to the parser.
  if (!in || size < 0) {
    RaiseUserError("", FormatToString("Error: fail to read the file: ", path, " ", StreamErrorText(in, errno)), 2);
  }
  bool parsed = false;
  auto model = std::make_shared<ReferenceModel>(ReferenceModel::Parse(bytes.data(), bytes.size(), &parsed));
  if (!parsed) {
    WarnOnce("WARNING: ", "Fail to parse onnx model file");
    ReportErrorAndExit(path, " is not a valid reference model file");
  }
  return model;
}

// Reads the four padding values from the description by plain text search, so the key must appear
// with exactly this spelling and spacing. For "output_padding_dim": [2, 3, 0, 0] the result is {2,
// 3, 0, 0}. All zeros stand for no padding, also when the key is absent.
std::array<int32_t, 4> ReadOutputPadding(const std::string& description) {
  static constexpr char kKey[] = "\"output_padding_dim\": [";
  const size_t at = description.find(kKey);
  if (at == std::string::npos) return {0, 0, 0, 0};
  std::vector<long long> values;
  // The size of kKey includes its terminating zero, so one is taken off to land on the first
  // character after the bracket.
  const char* p = description.c_str() + at + sizeof(kKey) - 1;
  for (;;) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(p, &end, 10);
    // strtoll skips leading blanks but consumes nothing at the closing bracket, and that ends the
    // list.
    if (end == p) break;
    // A value past 32 bits is no padding either.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) QXDK_INTERNAL_ERROR("Invalid outer padding");
    values.push_back(value);
    p = end;
    if (*p == ',') ++p;
  }
  // A list that is cut short, too long or interrupted by other text ends up here with a count
  // other than four.
  if (values.size() != 4) QXDK_INTERNAL_ERROR("Invalid outer padding");
  return {static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]), static_cast<int32_t>(values[2]),
          static_cast<int32_t>(values[3])};
}

// Returns 0 when nothing compared differs and 1 when a reference is missing or a magic output is
// wrong. A differing tensor is raised as an internal error and not returned.
int CompareRunOutputs(int32_t ri_id, const SimRunRecord& record) {
  // The variable only has to exist: an empty value also skips the comparison, before the run
  // instance is looked up.
  if (std::getenv("SKIP_PP_OUTPUT_COMPARE") != nullptr) {
    WarnOnce("WARNING: ", "skip post process compare output with reference");
    return 0;
  }
  QxrtRunInstance* ri = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetRiFromId(&ri, static_cast<uint32_t>(ri_id)));
  // The lookup can succeed and still leave ri null, so this check has to come before the model
  // handle is read from it.
  if (ri == nullptr) CheckRuntimeStatus(qxrtErrorRiIsNotInUse, QXDK_SOURCE_ID, __LINE__);
  const qxrt_model_handle_t model = ri->model_handle;
  if (record.reference_path == nullptr) {
    std::fprintf(stderr, "did not specify reference model path. comparision will be skipped.\n");
    return 1;
  }
  if (record.reference == nullptr) {
    std::fprintf(stderr, "specified reference model path, but reference model not loaded.\n");
    return 1;
  }
  uint32_t outputs = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetOutputFeatureNumber(&outputs, model));
  const qxrt_feature_handle_t* features = nullptr;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetOutputFeatureHandles(&features, model));
  const uint32_t march = qxrtInternalGetCurrentMarch();
  const bool second_generation = march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
  for (uint32_t i = 0; i < outputs; ++i) {
    OutputFacts facts = ReadFacts(features[i]);
    // Magic outputs are checked against a fixed value and need no reference tensor, so they are
    // handled before the lookup that would fail the run.
    if (facts.operator_type == kOutputByMagic) {
      if (CheckMagicOutput(ri_id, i, facts) != 0) return 1;
      continue;
    }
    std::optional<ReferenceTensor> reference = LookUpReference(record.reference.get(), facts.name);
    if (!reference) {
      std::fprintf(stderr, "No reference data for %s\n", facts.name.c_str());
      return 1;
    }
    if (facts.operator_type == kOutputByConv3d) facts.description = DescriptionText(facts.feature);
    // A separate copy, because the rebuild may change the dims while facts keeps what the model
    // states.
    U4 valid = facts.valid;
    std::optional<ReferenceTensor> simulated = SimulatedTensor(ri_id, i, facts, *reference, second_generation, valid);
    if (!simulated) continue;
    AlignElementTypes(i, facts, valid, *simulated, *reference);

    Roi simulated_roi(T4<int32_t>(0, 0, 0, 0), simulated->shape);
    if (!InDynamicNExceptions(facts.operator_type) && facts.dynamic_n_index >= 0) {
      int32_t dynamic_n = -1;
      QXDK_CHECK_RUNTIME_STATUS(qxrtInternalGetDynamicN(&dynamic_n, ri, facts.dynamic_n_index));
      if (dynamic_n == 0) return 0;
      // Only the leading batches that the run produced are compared: with a shape of n = 8 and a
      // dynamic count of 3, the region covers the first three. A negative count keeps the full
      // shape.
      if (dynamic_n > 0) simulated_roi.size.n = static_cast<uint32_t>(dynamic_n);
    }
    // Copied after the narrowing, so both sides cover the same batches.
    Roi reference_roi = simulated_roi;
    std::printf("compare tensor %s\n", facts.name.c_str());
    std::fflush(stdout);
    const std::array<int32_t, 4> padding = ReadOutputPadding(DescriptionText(facts.feature));
    if (padding != std::array<int32_t, 4>{0, 0, 0, 0}) {
      // The simulated output holds the reference's content at an offset, so its region is shifted
      // while the reference is read from its origin. Padding {2, 3, 0, 0} starts the simulated
      // region at (0, 3, 2, 0). Both regions take the reference's shape and replace the ones set
      // above.
      simulated_roi = Roi(T4<int32_t>(0, padding[1], padding[0], 0), reference->shape);
      reference_roi = Roi(T4<int32_t>(0, 0, 0, 0), reference->shape);
    }
    const int differing =
        CompareTensors(simulated->data, reference->data, simulated->element_type, reference->element_type,
                       simulated->shape, reference->shape, simulated_roi, reference_roi, facts.operator_type);
    if (differing == 0) {
      std::printf("success: output %u is identical to the reference model\n", i);
      std::fflush(stdout);
      continue;
    }
    std::printf("failed:  output %u is different from the reference model\n\n", i);
    // Flushed before the error is raised, so the result line is not left in the buffer if the
    // process ends there.
    std::fflush(stdout);
    QXDK_INTERNAL_ERROR("failed:  output ", i, " is different from the reference model\n");
  }
  return 0;
}

}  // namespace qxdk
