// The CPU operator of elementwise segments: a quantised multiply-add with per-channel shifts,
// y = ((C >> s_c) + ((A x B) >> s_p)) >> s_o in 32-bit arithmetic, saturated to int8 or int16.
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/byte_reads.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/element_type.h"
#include "runtime/base/global_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_convert.h"
#include "runtime/layout/padding.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance_services.h"

namespace qxdk {

namespace {

// v >> s for s >= 0 (arithmetic), v << -s otherwise, the count modulo 32, in 32 bits.
int32_t Shifted(int32_t v, int8_t s) {
  // The left shift goes through unsigned so that bits may leave the top without undefined
  // behaviour. Shifting 5 by -3 gives 40; a count of -128 becomes 128 and then 0, leaving the
  // value unchanged.
  if (s >= 0) return v >> (s % 32);
  return static_cast<int32_t>(static_cast<uint32_t>(v) << ((-static_cast<int32_t>(s)) % 32));
}

// The converted copies of the binding, freed however the operator ends.
struct Copies {
  // One entry per possible input. With five inputs the last stays null, which the destructor
  // skips.
  void* data[6] = {};
  ~Copies() {
    for (void* p : data) {
      if (p != nullptr) g_qxrt_memory_hook.free_hook(p);
    }
  }
};

qxrt_nhwc_t Nhwc(const uint32_t d[4]) {
  return {static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
          static_cast<int32_t>(d[3])};
}

// An operand indexed with broadcasting: dimensions of size 1 use index 0.
struct Operand {
  // Borrowed from Copies, which must outlive the operand. The values are dense, in row-major order
  // with channels last.
  const int32_t* values = nullptr;
  uint32_t dims[4] = {};
  int32_t At(uint32_t n, uint32_t h, uint32_t w, uint32_t c) const {
    // Relies on Elementwise having checked that each dimension is 1 or equals the output's. With
    // dims 1, 1, 1, 8, position (2, 3, 4, 5) reads values[5].
    const uint32_t at[4] = {dims[0] == 1 ? 0 : n, dims[1] == 1 ? 0 : h, dims[2] == 1 ? 0 : w, dims[3] == 1 ? 0 : c};
    return values[((uint64_t{at[0]} * dims[1] + at[1]) * dims[2] + at[2]) * dims[3] + at[3]];
  }
};

int32_t Elementwise(uint32_t ri_id, const uint8_t* segment) {
  const uint32_t inputs = Rd32(segment + 48);
  // With five inputs there is no separate B: input 0 serves as both factors, so the product is A
  // squared, and C and the shifts each move down one index.
  const bool five = inputs == 5;
  // Kind 3 goes with the operands, whose copies are read as int32, and kind 1 with the shifts,
  // read as int8.
  const uint32_t kinds5[5] = {3, 3, 1, 1, 1};
  const uint32_t kinds6[6] = {3, 3, 3, 1, 1, 1};
  const void* in_infos[6] = {};
  Copies copies;
  const void* out_infos[1] = {};
  void* out_views[1] = {};
  uint64_t out_device[1] = {};
  uint32_t out_sizes[1] = {};
  const bool counts_ok = Rd32(segment + 8) == 2 && (inputs == 5 || inputs == 6) && Rd32(segment + 52) == 1;
  int32_t status = qxrtSuccess;
  // Binding runs only when the counts fit the arrays above. Both bindings are attempted even if
  // the first fails; a bad count is then reported ahead of either binding's status.
  if (inputs <= 6 && Rd32(segment + 52) <= 1) {
    status = qxrtInternalBindCpuSegmentInputs(in_infos, copies.data, nullptr, ri_id, five ? kinds5 : kinds6, nullptr);
    const int32_t out_status = qxrtInternalBindCpuSegmentOutputs(out_infos, out_device, out_views, out_sizes, ri_id);
    if (status == qxrtSuccess) status = out_status;
  }
  if (!counts_ok) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  if (status != qxrtSuccess) return status;
  FeatureInfo info[6];
  for (uint32_t i = 0; i < inputs; ++i) std::memcpy(&info[i], in_infos[i], sizeof(FeatureInfo));
  FeatureInfo out;
  std::memcpy(&out, out_infos[0], sizeof out);
  uint32_t out_size = 0;
  status = qxrtGetElementSize(&out_size, out.element_type);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint32_t* v = out.valid_dims;
  // The operands and the shifts; their shapes must fit the output's, so nothing is read past them.
  const uint32_t a_index = 0, b_index = five ? 0 : 1, c_index = five ? 1 : 2, shift_base = five ? 2 : 3;
  Operand ops[3];
  const uint32_t op_index[3] = {a_index, b_index, c_index};
  for (int k = 0; k < 3; ++k) {
    ops[k].values = static_cast<const int32_t*>(copies.data[op_index[k]]);
    std::copy(info[op_index[k]].valid_dims, info[op_index[k]].valid_dims + 4, ops[k].dims);
    for (int d = 0; d < 4; ++d) {
      // A dimension of 1 is stretched to the output's, except the channel dimension of the first
      // operand, which must match exactly.
      const bool broadcast = ops[k].dims[d] == 1 && !(k == 0 && d == 3);
      if (!broadcast && ops[k].dims[d] != v[d]) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    }
  }
  const int8_t* shifts[3];
  for (int k = 0; k < 3; ++k) {
    const FeatureInfo& s = info[shift_base + k];
    uint32_t size = 0;
    status = qxrtGetElementSize(&size, s.element_type);
    // The shifts are indexed flat by output channel, so the total number of stored elements
    // matters rather than the shape: at least one single-byte shift per channel.
    const uint64_t held = uint64_t{s.aligned_dims[0]} * s.aligned_dims[1] * s.aligned_dims[2] * s.aligned_dims[3];
    if (status != qxrtSuccess || size != 1 || held < v[3]) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
    shifts[k] = static_cast<const int8_t*>(copies.data[shift_base + k]);
  }
  const uint64_t aligned_count =
      uint64_t{out.aligned_dims[0]} * out.aligned_dims[1] * out.aligned_dims[2] * out.aligned_dims[3];
  // Sized for the aligned shape but filled without gaps, so the results occupy the front and
  // padding is inserted later.
  std::vector<int32_t> result(aligned_count, 0);
  int32_t failure = qxrtSuccess;
  uint64_t at = 0;
  for (uint32_t n = 0; n < v[0] && failure == qxrtSuccess; ++n) {
    for (uint32_t h = 0; h < v[1] && failure == qxrtSuccess; ++h) {
      for (uint32_t w = 0; w < v[2] && failure == qxrtSuccess; ++w) {
        for (uint32_t c = 0; c < v[3]; ++c) {
          // Shift inputs come in the order product, C, output. The first two may be negative and
          // shift left, but the output shift may not. The break leaves the channel loop and the
          // loop conditions end the others, leaving the remaining results at zero.
          const int8_t s = shifts[2][c];
          if (s < 0) {
            failure = qxrtErrorIllegalCPUOperator;
            break;
          }
          // Multiplied and added as unsigned so that overflow wraps modulo 2^32 instead of being
          // undefined. For A 100, B 3, C 8 and shifts 2, -1, 1: 300 >> 2 is 75, 8 << 1 is 16, and
          // 91 >> 1 gives 45.
          const int32_t p = static_cast<int32_t>(static_cast<uint32_t>(ops[0].At(n, h, w, c)) *
                                                 static_cast<uint32_t>(ops[1].At(n, h, w, c)));
          const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(Shifted(ops[2].At(n, h, w, c), shifts[1][c])) +
                                                   static_cast<uint32_t>(Shifted(p, shifts[0][c])));
          result[at++] = Shifted(sum, s);
        }
      }
    }
  }
  // Reported without returning: the partial result is still saturated and written, and the failure
  // is returned at the end unless a later step fails first.
  if (failure != qxrtSuccess) QXRT_REPORT_ERROR(failure);
  // Saturated in place to the output type, then padded and laid out.
  const uint64_t valid_count = uint64_t{v[0]} * v[1] * v[2] * v[3];
  std::vector<uint8_t> dense(valid_count * out_size);
  if (out.element_type == ELEMENT_TYPE_INT8) {
    // Clamping comes before narrowing, so 300 becomes 127 rather than wrapping to 44. The cast to
    // an unsigned byte keeps the bit pattern of negative values.
    for (uint64_t i = 0; i < valid_count; ++i) dense[i] = static_cast<uint8_t>(std::clamp(result[i], -128, 127));
  } else if (out.element_type == ELEMENT_TYPE_INT16) {
    for (uint64_t i = 0; i < valid_count; ++i) {
      const auto x = static_cast<int16_t>(std::clamp(result[i], -32768, 32767));
      std::memcpy(dense.data() + 2 * i, &x, 2);
    }
  } else {
    return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  }
  // The layout conversion is given no buffer size, so this comparison is what bounds its write
  // into the output view.
  if (aligned_count * out_size > out_sizes[0]) return QXRT_TRACED(qxrtErrorIllegalCPUOperator);
  std::vector<uint8_t> padded(aligned_count * out_size, 0);
  // Padding comes first because the layout conversion works on the aligned dimensions, not the
  // valid ones.
  status = qxrtAddPadding(padded.data(), Nhwc(out.aligned_dims), dense.data(), Nhwc(v), out.element_type);
  if (status == qxrtSuccess) {
    status = qxrtConvertLayout(out_views[0], out.layout, padded.data(), 0, out.element_type, out.flags & 0x01,
                               Nhwc(out.aligned_dims));
  }
  // Copies the whole output buffer, including bytes past the aligned tensor.
  if (status == qxrtSuccess) status = qxrtInternalCopyToDevice(out_device[0], out_views[0], out_sizes[0]);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  return failure;
}

}  // namespace
}  // namespace qxdk

extern "C" int32_t qxrtRunCpuSegmentElementwise(uint32_t ri_id, const uint8_t* segment) {
  return qxdk::Elementwise(ri_id, segment);
}
