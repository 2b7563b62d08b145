// The input information of a run instance (the caller's records made canonical, one per input and
// sample of a batch), the register values of compiled function calls, and the device addresses
// of a run instance's outputs.
#include <cstring>

#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

namespace {

#define RI_ERROR_LINE(function, ...)                                                                    \
  do {                                                                                                  \
    qxrtInternalWriteLogLine(1, GetStderrDetail(), __LINE__, (function), QXRT_SOURCE_TAG, __VA_ARGS__); \
    std::fflush(GetStderrDetail());                                                                     \
  } while (0)

bool IsSecondGeneration(uint32_t march) {
  return march == QXRT_MARCH_V31 || march == QXRT_MARCH_V3E || march == QXRT_MARCH_V3S;
}
bool IsKnownMarch(uint32_t march) {
  return IsSecondGeneration(march) || march == QXRT_MARCH_Q7 || march == QXRT_MARCH_Q7A;
}

// What the register computations read of one model input.
struct InputFacts {
  uint32_t aligned[4];
  uint32_t valid[4];
  int32_t source;
};

int32_t ReadInput(InputFacts* facts, uint64_t handle) {
  int32_t status = qxrtGetFeatureAlignedDimension(facts->aligned, handle);
  if (status == qxrtSuccess) status = qxrtGetFeatureValidDimension(facts->valid, handle);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureSource(&facts->source, handle);
  return status;
}

}  // namespace

const char* qxrtInternalRegisterTypeName(uint32_t type) {
  static constexpr const char* kNames[18] = {"EMPTY",
                                             "INPUT_REGIONS",
                                             "OUTPUT_REGION",
                                             "INTERMEDIATE_REGION",
                                             "HEAP_REGION",
                                             "RAM_REGION",
                                             "PARAM_REGION",
                                             "ZERO_REGION",
                                             "PYRAMID_Y_ADDRESS",
                                             "PYRAMID_UV_ADDRESS",
                                             "PYRAMID_Y_STRIDE",
                                             "PYRAMID_UV_STRIDE",
                                             "LITERAL",
                                             "HALF_LITERAL",
                                             "REPEAT",
                                             "HW_PERF",
                                             "REPEAT_LITERAL",
                                             "HW_PERF_SIZE"};
  return type < 18 ? kNames[type] : "UNKNOWN";
}

int32_t qxrtInternalCanonicalizeInputInfos(qxrt_ri_input_info_t* destination, uint32_t* count,
                                           const qxrt_ri_input_info_t* const* input_infos, const uint32_t* batch_nums,
                                           const uint64_t* input_handles, uint32_t input_num, uint32_t batch_index) {
  if (destination == nullptr || count == nullptr || input_infos == nullptr || batch_nums == nullptr ||
      (input_num != 0 && input_handles == nullptr)) {
    return QXRT_TRACED(qxrtErrorMemoryOverflow);
  }
  int32_t query_failure = qxrtSuccess;
  uint32_t next = 0;
  for (uint32_t i = 0; i < input_num; ++i) {
    InputFacts facts{};
    const int32_t status = ReadInput(&facts, input_handles[i]);
    if (status != qxrtSuccess) {
      if (query_failure == qxrtSuccess) query_failure = status;
      continue;
    }
    // A caller that gives an input no records has nothing to repeat.
    if (batch_nums[i] == 0 || input_infos[i] == nullptr) return QXRT_TRACED(qxrtErrorInvalidBatchCount);
    for (uint32_t j = 0; j < facts.aligned[0]; ++j) {
      const uint64_t wanted = uint64_t{batch_index} * facts.aligned[0] + j;
      const uint64_t source = wanted < batch_nums[i] - 1 ? wanted : batch_nums[i] - 1;
      qxrt_ri_input_info_t& record = destination[next++];
      record = input_infos[i][source];
      if (record.img_stride == 0) record.img_stride = record.img_width != 0 ? record.img_width : facts.aligned[2];
      if (record.img_stride < record.img_width) {
        RI_ERROR_LINE("qxrtInternalCanonicalizeInputInfos",
                      "input image stride = %u is smaller than image width = %u. May cause undefined behavior!\n",
                      record.img_stride, record.img_width);
        return QXRT_TRACED(qxrtErrorInvalidConfig);
      }
      if (facts.source == 0) {
        if (record.feature_ptr == 0) {
          RI_ERROR_LINE("qxrtInternalCanonicalizeInputInfos", "feature_ptr in ri input_infos can not be null.\n");
          return QXRT_TRACED(qxrtErrorInvalidConfig);
        }
      } else if (facts.source == 1 || facts.source == 2) {
        if (record.y_ptr == 0) {
          RI_ERROR_LINE("qxrtInternalCanonicalizeInputInfos", "y_ptr in ri input_infos can not be null.\n");
          return QXRT_TRACED(qxrtErrorInvalidConfig);
        }
        if (facts.valid[3] > 1 && record.uv_ptr == 0) {
          RI_ERROR_LINE("qxrtInternalCanonicalizeInputInfos", "uv_ptr in ri input_infos can not be null.\n");
          return QXRT_TRACED(qxrtErrorInvalidConfig);
        }
      } else {
        RI_ERROR_LINE("qxrtInternalCanonicalizeInputInfos", "Invalid feature input source %d\n", facts.source);
        return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
      }
    }
  }
  *count = next;
  return QXRT_TRACED(query_failure);
}

int32_t qxrtInternalAssignRiBatchInputInfo(uint32_t ri_id, const qxrt_ri_input_info_t* records, uint32_t count) {
  QxrtRunInstance* ri = nullptr;
  int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  if (records == nullptr && count != 0) return QXRT_TRACED(qxrtErrorMemoryOverflow);
  uint32_t input_num = 0;
  const uint64_t* handles = nullptr;
  status = qxrtGetInputFeatureNumber(&input_num, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetInputFeatureHandles(&handles, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  uint64_t samples = 0;
  for (uint32_t i = 0; i < input_num; ++i) {
    uint32_t aligned[4] = {};
    status = qxrtGetFeatureAlignedDimension(aligned, handles[i]);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    samples += aligned[0];
  }
  // Fewer records than the inputs' samples would be read past their end; the storage is sized by
  // the records given, never by a sum that could wrap.
  if (count < samples) return QXRT_TRACED(qxrtErrorForDeveloper);
  const auto total = static_cast<uint32_t>(samples);
  if (ri->input_infos == nullptr && input_num != 0) {
    ri->input_infos =
        static_cast<qxrt_ri_input_info_t**>(g_qxrt_memory_hook.calloc_hook(input_num, sizeof(qxrt_ri_input_info_t*)));
    if (ri->input_infos == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
  }
  qxrt_ri_input_info_t* storage = ri->inline_input_infos;
  if (total > kQxrtRiInlineInputInfos) {
    if (ri->input_info_storage == nullptr || ri->input_info_capacity < total) {
      auto* grown =
          static_cast<qxrt_ri_input_info_t*>(g_qxrt_memory_hook.malloc_hook(total * sizeof(qxrt_ri_input_info_t)));
      if (grown == nullptr) return QXRT_TRACED(qxrtErrorMemoryAllocationFail);
      if (ri->input_info_storage != nullptr) g_qxrt_memory_hook.free_hook(ri->input_info_storage);
      ri->input_info_storage = grown;
      ri->input_info_capacity = total;
    }
    storage = ri->input_info_storage;
  }
  std::memset(static_cast<void*>(storage), 0, total * sizeof *storage);
  const char* name = nullptr;
  if (qxrtGetModelName(&name, ri->model_handle) != qxrtSuccess || name == nullptr) name = "unknown_model";
  qxrtLogAtLevel(4, 0, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG, "%s: rid=%u model_name=%s\n",
                 "qxrtInternalAssignRiBatchInputInfo", ri_id, name);
  uint32_t next = 0;
  for (uint32_t i = 0; i < input_num; ++i) {
    uint32_t aligned[4] = {};
    qxrtGetFeatureAlignedDimension(aligned, handles[i]);
    // An input without samples has no records: its entry stays empty rather than pointing at the
    // next input's records, or past the last.
    ri->input_infos[i] = aligned[0] != 0 ? storage + next : nullptr;
    for (uint32_t j = 0; j < aligned[0]; ++j, ++next) {
      const qxrt_ri_input_info_t& r = records[next];
      if (input_num > 1 && r.feature_handle != handles[i]) return QXRT_TRACED(qxrtErrorInvalidFeatureHandle);
      storage[next] = r;
      qxrtLogAtLevel(4, 0, GetStdoutDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
                     "RiStart finfo(hex): rid=%u iid=%u bid=%d src=%x fp=%x yp=%x up=%x ih=%x iw=%x p=%x is=%x rcn=%x "
                     "rch=%x rcw=%x rcc=%x rsn=%x rsh=%x rsw=%x rsc=%x",
                     ri_id, i, static_cast<int>(j), r.input_source, static_cast<unsigned>(r.feature_ptr),
                     static_cast<unsigned>(r.y_ptr), static_cast<unsigned>(r.uv_ptr), r.img_height, r.img_width,
                     r.padding, r.img_stride, r.roi_coord[0], r.roi_coord[1], r.roi_coord[2], r.roi_coord[3],
                     r.roi_size[0], r.roi_size[1], r.roi_size[2], r.roi_size[3]);
    }
  }
  return qxrtSuccess;
}

int32_t qxrtInternalGetPyramidYAddrRV(uint64_t* value, const qxrt_ri_input_info_t& r) {
  int32_t status = qxrtSuccess;
  if (r.roi_coord[1] < 0 || r.roi_coord[2] < 0 || r.roi_size[1] < 0 || r.roi_size[2] < 0) {
    status = qxrtErrorInvalidRoi;
  }
  const uint64_t y = r.y_ptr + static_cast<int64_t>(r.roi_coord[1]) * r.img_stride + r.roi_coord[2];
  if (y % 16 != 0) {
    qxrtInternalWriteLogLine(
        1, GetStderrDetail(), __LINE__, __func__, QXRT_SOURCE_TAG,
        "Pyramid Y address is not aligned to bus width! y_addr = %#lx + %#lx * %#lx + %#lx = %#lx\n",
        static_cast<unsigned long>(r.y_ptr), static_cast<unsigned long>(r.roi_coord[1]),
        static_cast<unsigned long>(r.img_stride), static_cast<unsigned long>(r.roi_coord[2]),
        static_cast<unsigned long>(y));
    std::fflush(GetStderrDetail());
    if (status == qxrtSuccess) status = qxrtErrorInvalidAddress;
  }
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  *value = y;
  return qxrtSuccess;
}

int32_t qxrtInternalGetPyramidUVAddrRV(uint64_t* value, const qxrt_ri_input_info_t& r) {
  if (r.roi_coord[1] % 2 != 0 || r.roi_coord[2] % 2 != 0) {
    RI_ERROR_LINE(__func__, "ROI in YUV must start from even coord, got top = %d, left = %d\n", r.roi_coord[1],
                  r.roi_coord[2]);
    return QXRT_TRACED(qxrtErrorInvalidResizerParam);
  }
  const uint64_t uv = r.uv_ptr + r.roi_coord[2] + static_cast<int64_t>(r.roi_coord[1] / 2) * r.img_stride;
  if (uv % 16 != 0) {
    RI_ERROR_LINE(__func__,
                  "Pyramid UV address is not aligned to bus width! y_addr = %#lx + %#lx * %#lx + %#lx = %#lx\n",
                  static_cast<unsigned long>(r.uv_ptr), static_cast<unsigned long>(r.roi_coord[1] / 2),
                  static_cast<unsigned long>(r.img_stride), static_cast<unsigned long>(r.roi_coord[2]),
                  static_cast<unsigned long>(uv));
    return QXRT_TRACED(qxrtErrorInvalidAddress);
  }
  *value = uv;
  return qxrtSuccess;
}

int32_t qxrtInternalGetPyramidStrideRV(uint64_t* value, const qxrt_ri_input_info_t& r, uint32_t march,
                                       uint32_t model_input_w, uint32_t model_input_c, uint32_t) {
  if (!IsSecondGeneration(march)) {
    *value = r.img_stride;
    return qxrtSuccess;
  }
  uint64_t stride = r.img_stride;
  if (r.input_source != 0 && r.img_stride < r.img_width) {
    RI_ERROR_LINE(__func__, "input info img_stride (%u) can not be smaller than img_width (%u)\n", r.img_stride,
                  r.img_width);
    return QXRT_TRACED(qxrtErrorInvalidConfig);
  }
  if (r.input_source == 2 && r.img_stride < model_input_w) {
    RI_ERROR_LINE(__func__, "Pyramid input info img_stride (%u) can not be smaller than model input w (%u)\n",
                  r.img_stride, model_input_w);
    return QXRT_TRACED(qxrtErrorInvalidConfig);
  }
  if (r.input_source == 0) stride = uint64_t{model_input_w} * model_input_c;
  if (stride % 16 != 0) return QXRT_TRACED(qxrtErrorInvalidConfig);
  *value = stride / 16;
  return qxrtSuccess;
}

int32_t qxrtInternalInitRegisterContext(QxrtRegisterContext* context, const QxrtRunInstance* ri) {
  if (context == nullptr || ri == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  *context = QxrtRegisterContext{};
  context->ri = ri;
  int32_t status = qxrtInternalGetModelInfoFromHandle(&context->record, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  const uint8_t* record = context->record;
  context->march = Rd32(record + offsetof(ModelRecord, march));
  context->input_num = Rd32(record + offsetof(ModelRecord, input_count));
  context->output_num = Rd32(record + offsetof(ModelRecord, output_count));
  if (context->input_num != 0) status = qxrtGetInputFeatureHandles(&context->inputs, ri->model_handle);
  if (status == qxrtSuccess && context->output_num != 0) {
    status = qxrtGetOutputFeatureHandles(&context->outputs, ri->model_handle);
  }
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  context->param_address =
      qxrtInternalParamAddressToDevice(record + RdI32(record + offsetof(ModelRecord, param_offset)), &ri->model_handle);
  return qxrtSuccess;
}

namespace {

// The facts of model input `index`, read once per context for the first inputs.
int32_t ContextInput(InputFacts* facts, QxrtRegisterContext* c, uint32_t index) {
  if (index < QxrtRegisterContext::kCachedInputs && c->input_known[index]) {
    const QxrtRegisterContext::Input& known = c->input[index];
    std::memcpy(facts->aligned, known.aligned, sizeof facts->aligned);
    std::memcpy(facts->valid, known.valid, sizeof facts->valid);
    facts->source = known.source;
    return qxrtSuccess;
  }
  const int32_t status = ReadInput(facts, c->inputs[index]);
  if (status != qxrtSuccess || index >= QxrtRegisterContext::kCachedInputs) return status;
  QxrtRegisterContext::Input& known = c->input[index];
  std::memcpy(known.aligned, facts->aligned, sizeof known.aligned);
  std::memcpy(known.valid, facts->valid, sizeof known.valid);
  known.source = facts->source;
  c->input_known[index] = true;
  return qxrtSuccess;
}

// The address of output `index`, computed once per context for the first outputs.
int32_t ContextOutput(uint64_t* address, QxrtRegisterContext* c, uint32_t index) {
  if (index < QxrtRegisterContext::kCachedOutputs && c->output_known[index]) {
    *address = c->output_address[index];
    return qxrtSuccess;
  }
  const int32_t status = qxrtInternalGetOutputAddressOfRecord(address, index, c->ri);
  if (status != qxrtSuccess || index >= QxrtRegisterContext::kCachedOutputs) return status;
  c->output_address[index] = *address;
  c->output_known[index] = true;
  return qxrtSuccess;
}

}  // namespace

int32_t qxrtInternalGetRegisterValue(uint64_t* value, uint32_t* type, const QxrtRunInstance* ri,
                                     const uint8_t* funccall, uint32_t register_index) {
  QxrtRegisterContext context;
  const int32_t status = qxrtInternalInitRegisterContext(&context, ri);
  if (status != qxrtSuccess) return status;
  return qxrtInternalContextRegisterValue(value, type, &context, funccall, register_index);
}

namespace {

// The value of one register slot; the caller has checked its arguments.
inline int32_t SlotValue(uint64_t* value, uint32_t* type, QxrtRegisterContext* context, const uint8_t* funccall,
                         uint32_t register_index) {
  const QxrtRunInstance* ri = context->ri;
  const uint8_t* slot = funccall + offsetof(FunccallInfo, registers) + register_index * sizeof(FunccallRegisterSlot);
  const uint32_t t = Rd32(slot);
  const uint32_t index = Rd32(slot + 4);
  const uint32_t sample = Rd32(slot + 8);
  const uint32_t window = Rd32(slot + 12);
  const uint32_t unit = Rd32(slot + 16);
  int32_t status = qxrtSuccess;
  const uint32_t march = context->march;
  const uint32_t input_num = context->input_num;
  const uint32_t output_num = context->output_num;

  // The registers that need no record of the run instance's inputs and outputs, first; then a
  // DDR input and an output whose facts the context holds (anything else takes the full path).
  switch (t) {
    case 1:
      if (index < input_num && index < QxrtRegisterContext::kCachedInputs && context->input_known[index] &&
          ri->input_infos != nullptr && ri->input_infos[index] != nullptr &&
          sample < context->input[index].aligned[0] && context->input[index].source == 0 &&
          ri->input_infos[index][0].input_source == 0 && IsKnownMarch(march)) {
        *type = t;
        *value = ri->input_infos[index][sample].feature_ptr;
        return qxrtSuccess;
      }
      break;
    case 2:
      if (index < output_num && index < QxrtRegisterContext::kCachedOutputs && context->output_known[index]) {
        *type = t;
        *value = context->output_address[index];
        return qxrtSuccess;
      }
      break;
    case 12:
    case 13:
      *type = t;
      *value = index;
      return qxrtSuccess;
    case 0:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 17:
      if (index != 0) return QXRT_TRACED(qxrtErrorIllegalRegisterValue);
      *type = t;
      *value = t == 3    ? ri->intermediate_region
               : t == 6  ? context->param_address
               : t == 15 ? ri->perf_buffer
               : t == 17 ? ri->perf_buffer_size
                         : 0;
      return qxrtSuccess;
    default:
      break;
  }

  // The checks by type.
  const bool input_register = t == 1 || (t >= 8 && t <= 11);
  InputFacts facts{};
  const qxrt_ri_input_info_t* r = nullptr;
  if (input_register) {
    if (index >= input_num) return QXRT_TRACED(qxrtErrorInvalidInputIndex);
    status = ContextInput(&facts, context, index);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    // A sample beyond the input's records has no record to read.
    if (ri->input_infos == nullptr || ri->input_infos[index] == nullptr || sample >= facts.aligned[0]) {
      return QXRT_TRACED(qxrtErrorIllegalRegisterValue);
    }
    r = &ri->input_infos[index][sample];
    if (t == 1) {
      if (facts.source != 0 || ri->input_infos[index][0].input_source != 0) {
        return QXRT_TRACED(qxrtErrorIllegalInputSourceType);
      }
    } else if (t == 10 && facts.source == 0) {
      if (r->input_source != 0) return QXRT_TRACED(qxrtErrorIllegalInputSourceType);
    } else if (facts.source != 2 || r->input_source != 2) {
      return QXRT_TRACED(qxrtErrorIllegalInputSourceType);
    }
  } else if (t == 2) {
    if (index >= output_num) return QXRT_TRACED(qxrtErrorInvalidOutputIndex);
  } else if (t == 14) {
    if (window == 0 || uint64_t{sample} + window >= (uint64_t{1} << 32)) return QXRT_TRACED(qxrtErrorInvalidBatchCount);
  } else if ((t == 0 || (t >= 3 && t <= 7) || (t >= 15 && t <= 17)) && index != 0) {
    return QXRT_TRACED(qxrtErrorIllegalRegisterValue);
  }

  *type = t;
  switch (t) {
    case 0:
    case 12:
    case 13:
      *value = index;
      return qxrtSuccess;
    case 1:
      if (!IsKnownMarch(march)) return QXRT_TRACED(qxrtErrorIllegalMARCH);
      *value = r->feature_ptr;
      return qxrtSuccess;
    case 2:
      return ContextOutput(value, context, index);
    case 3:
      *value = ri->intermediate_region;
      return qxrtSuccess;
    case 4:
    case 5:
      *value = 0;
      return qxrtSuccess;
    case 6:
      *value = context->param_address;
      return qxrtSuccess;
    case 8:
      return qxrtInternalGetPyramidYAddrRV(value, *r);
    case 9:
      return qxrtInternalGetPyramidUVAddrRV(value, *r);
    case 10:
    case 11:
      return qxrtInternalGetPyramidStrideRV(value, *r, march, facts.aligned[2], facts.aligned[3],
                                            static_cast<uint32_t>(facts.source));
    case 14: {
      int32_t v = 0;
      status = qxrtInternalGetDynamicN(&v, ri, static_cast<int32_t>(index));
      if (status != qxrtSuccess) return status;
      // A unit of 0 would divide by zero.
      if (v < 0 || unit == 0) return QXRT_TRACED(qxrtErrorForDeveloper);
      const uint64_t n = static_cast<uint32_t>(v);
      if (sample == 0) {
        *value = (n + unit - 1) / unit;
      } else if (n < sample) {
        *value = 0;
      } else if (n >= uint64_t{sample} + window) {
        *value = (uint64_t{window} + unit - 1) / unit;
      } else {
        *value = (n - sample + unit) / unit;
      }
      return qxrtSuccess;
    }
    case 15:
      *value = ri->perf_buffer;
      return qxrtSuccess;
    case 17:
      *value = ri->perf_buffer_size;
      return qxrtSuccess;
    default:
      return QXRT_TRACED(qxrtErrorIllegalRegisterValue);
  }
}

}  // namespace

int32_t qxrtInternalContextRegisterValue(uint64_t* value, uint32_t* type, QxrtRegisterContext* context,
                                         const uint8_t* funccall, uint32_t register_index) {
  if (value == nullptr || type == nullptr || context == nullptr || context->ri == nullptr || funccall == nullptr ||
      register_index >= 32) {
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  return SlotValue(value, type, context, funccall, register_index);
}

int32_t qxrtInternalContextRegisterValues(uint64_t* values, uint32_t* types, QxrtRegisterContext* context,
                                          const uint8_t* funccall, uint32_t count) {
  if (values == nullptr || types == nullptr || context == nullptr || context->ri == nullptr || funccall == nullptr ||
      count > 32) {
    return QXRT_TRACED(qxrtErrorForDeveloper);
  }
  for (uint32_t k = 0; k < count; ++k) {
    const int32_t status = SlotValue(&values[k], &types[k], context, funccall, k);
    if (status != qxrtSuccess) return status;
  }
  return qxrtSuccess;
}

int32_t qxrtInternalGetOutputAddressOfRecord(uint64_t* address, uint32_t index, const QxrtRunInstance* ri) {
  if (ri == nullptr || address == nullptr) return QXRT_TRACED(qxrtErrorForDeveloper);
  uint32_t output_num = 0;
  const uint64_t* outputs = nullptr;
  int32_t status = qxrtGetOutputFeatureNumber(&output_num, ri->model_handle);
  if (status == qxrtSuccess) status = qxrtGetOutputFeatureHandles(&outputs, ri->model_handle);
  if (status != qxrtSuccess) return QXRT_TRACED(status);
  if (index >= output_num) return QXRT_TRACED(qxrtErrorInvalidOutputIndex);
  const qxrt_ri_output_region_t* table = ri->ri_config.separate_output_regions;
  if (table != nullptr && (output_num <= 31 || table != ri->inline_output_regions) && table[index].address != 0 &&
      table[index].feature_handle == outputs[index]) {
    *address = table[index].address;
    return qxrtSuccess;
  }
  uint64_t at = ri->ri_config.combined_output_region;
  for (uint32_t i = 0; i < index; ++i) {
    uint32_t size = 0;
    status = qxrtGetFeatureAlignedTotalByteSize(&size, outputs[i]);
    if (status != qxrtSuccess) return QXRT_TRACED(status);
    at += uint64_t{ri->runtime_batch_num} * size;
  }
  if (ri->ri_config.combined_output_region == 0) {
    *address = 0;
    return QXRT_TRACED(qxrtErrorIllegalOutputRegion);
  }
  *address = at;
  return qxrtSuccess;
}

int32_t qxrtInternalGetRiOutputAddress(uint64_t* address, uint32_t index, uint32_t ri_id) {
  QxrtRunInstance* ri = nullptr;
  const int32_t status = qxrtInternalGetRiFromId(&ri, ri_id);
  if (status != qxrtSuccess) return status;
  return qxrtInternalGetOutputAddressOfRecord(address, index, ri);
}

}  // namespace qxdk
