// The CPU operator version table and the layout order permutation codes.
#include "runtime/model/operator_versions.h"

#include <cstdio>
#include <cstring>

#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace {

struct CpuOperator {
  const char* name;
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
};

// Indexed by the operator type stored in a segment entry; entry 0 is the accelerator segment.
constexpr CpuOperator kCpuOperators[] = {
    {"tnx_compact_node", 0, 0, 0},
    {"softmax_output", 1, 2, 0},
    {"elementwise", 1, 0, 0},
    {"post_process_dpp_result", 1, 0, 0},
    {"roi_align", 1, 1, 0},
    {"filter_result", 1, 0, 0},
    {"rcnn_post_process", 1, 0, 0},
    {"dpp_stable_sort", 1, 1, 0},
    {"copy_fill", 1, 0, 0},
    {"channelmax_post_process", 1, 0, 0},
    {"stepwise_fit", 1, 0, 0},
    {"pool", 1, 0, 0},
    {"softmax_argmax_div_sum", 1, 2, 0},
    {"heatmap_post_process", 1, 0, 0},
    {"resize_input", 1, 0, 0},
    {"scatter", 1, 0, 0},
    {"detection_post_process", 3, 0, 0},
    {"gather", 1, 1, 0},
    {"onnx_gather", 1, 0, 0},
    {"gather_elements", 1, 0, 0},
    {"top_k", 1, 0, 0},
};
// Ties the 21 rows to types 0 to 20, so a range check against kMaxCpuOperatorType also bounds the
// table index. It cannot catch rows in the wrong order.
static_assert(sizeof(kCpuOperators) / sizeof(kCpuOperators[0]) == qxdk::kMaxCpuOperatorType + 1);

// Axis orders of the layout order types, outermost first (N 0, H 1, W 2, C 3).
constexpr uint8_t kOrderAxes[][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 3, 1, 2}, {0, 3, 2, 1}, {1, 3, 2, 0}, {0, 2, 3, 1}, {3, 0, 1, 2}, {1, 0, 2, 3},
    {2, 1, 0, 3}, {0, 2, 1, 3}, {1, 0, 3, 2}, {2, 0, 1, 3}, {2, 0, 3, 1}, {3, 0, 2, 1}, {1, 2, 0, 3},
};
// Taken from the table, so the range check in GetLayoutOrderCode follows when a row is added.
constexpr uint32_t kOrderTypeCount = sizeof(kOrderAxes) / sizeof(kOrderAxes[0]);

}  // namespace

extern "C" {

int32_t qxrtInternalGetOperatorVersion(qxrt_version_t* out, uint32_t operator_type) {
  // Clearing comes before the type check, so a rejected type also leaves zeros, and the bytes of
  // text after the terminator stay zero on success.
  std::memset(out, 0, sizeof(*out));
  // Type 0 has a row for its name, but no CPU operator version to report.
  if (operator_type == 0 || operator_type > qxdk::kMaxCpuOperatorType) {
    FILE* stream = qxdk::GetStderrDetail();
    qxdk::qxrtLogAtLevel(1, 1, stream, __LINE__, "qxrtInternalGetOperatorVersion", QXRT_SOURCE_TAG,
                         "Unsupported cpu operator %u\n", operator_type);
    std::fflush(stream);
    return qxrtErrorIllegalCPUOperator;
  }
  const CpuOperator& op = kCpuOperators[operator_type];
  out->major = op.major;
  out->minor = op.minor;
  out->patch = op.patch;
  // Type 16, for example, yields "3.0.0".
  std::snprintf(out->text, sizeof(out->text), "%u.%u.%u", op.major, op.minor, op.patch);
  // The kind word is stored in the compiler_major field, so here the value 2 is not a compiler
  // version.
  out->compiler_major = qxdk::kCpuOperatorVersionKind;
  return qxrtSuccess;
}

}  // extern "C"

namespace qxdk {

// Unlike the version query, this accepts type 0. The result points at a string literal, which the
// caller must not free.
const char* GetCpuOperatorName(uint32_t operator_type) {
  if (operator_type > kMaxCpuOperatorType) return nullptr;
  return kCpuOperators[operator_type].name;
}

// Reports a bad type by status alone, without a log line, and before anything is written.
int32_t GetLayoutOrderCode(uint32_t* out, uint32_t order_type) {
  if (order_type >= kOrderTypeCount) return qxrtErrorIllegalLayout;
  // Each axis is at most 3 and so fits its two bits. Order type 2 has axes 0, 3, 1, 2, which pack
  // to 0 + 48 + 4 + 2 = 54 (0x36); type 0 gives 27 (0x1B).
  const uint8_t* axes = kOrderAxes[order_type];
  *out = (uint32_t{axes[0]} << 6) | (uint32_t{axes[1]} << 4) | (uint32_t{axes[2]} << 2) | axes[3];
  return qxrtSuccess;
}

}  // namespace qxdk
