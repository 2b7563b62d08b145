// Fuzz target: random device bytes and parameter blocks under random feature shapes and element
// types for the CPU operators that finish detectors' outputs (RCNN post-process, DPP stable sort,
// DPP result, filter result), each run on the current segment of a loaded model's run instance.
// The shapes, parameters and list headers are mostly ones the operator accepts, so that most runs
// reach its computation; one byte in eight bends one of them. Every input must end with one of
// the runtime's statuses; a read or write outside the features and the host buffers is a finding
// (AddressSanitizer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"

namespace {

using qxdk::testing_qxm::FixtureFeature;
using qxdk::testing_qxm::FixtureModel;
using qxdk::testing_qxm::FixtureSegment;

using Reader = qxdk::fuzz::ByteReader;

constexpr uint32_t kRi = 7;

FixtureFeature Feature(Reader& in, uint32_t type, uint32_t region, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  FixtureFeature f;
  f.name = region == 1 ? "in" : "out";
  f.element_type = in.Bend(type) % 20;
  f.region_type = region;
  const uint32_t dims[4] = {n, h, w, c};
  for (int d = 0; d < 4; ++d) f.dims[d] = in.Bend(dims[d]);
  // Aligned dimensions now and then wider than the valid ones.
  for (int d = 1; d < 4; ++d) f.aligned[d] = (in.Byte() & 3) == 0 ? f.dims[d] + in.Byte() % 8 : 0;
  f.flags = in.Byte() % 16 == 0 ? 1 : 0;
  f.values.assign(f.dims[3], 0);
  return f;
}

float SmallFloat(Reader& in) { return static_cast<float>(static_cast<int8_t>(in.Byte())) / 32.0f; }

uint32_t FloatWord(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// The model of one operator: its features, its parameter words, and per input the header words
// of its list (the value written at the start of every batch).
struct OperatorModel {
  std::vector<FixtureFeature> features;
  uint32_t inputs = 0;
  std::vector<uint32_t> params;
};

OperatorModel Rcnn(Reader& in) {
  OperatorModel m;
  const uint32_t classes = 1 + in.Byte() % 4;
  const uint32_t boxes = 1 + in.Byte() % 20;
  const uint32_t top = in.Byte() % 8;
  const uint8_t fixed = in.Byte() & 1;
  m.features = {Feature(in, 2, 1, 1, 1, boxes + 1, 8), Feature(in, 5, 1, boxes, 1, 1, classes + 1),
                Feature(in, 5, 1, boxes, 1, 1, 4 * (classes + 1))};
  if (fixed == 0) m.features.push_back(Feature(in, 3, 1, 1, 1, 1, 2));
  m.inputs = static_cast<uint32_t>(m.features.size());
  m.features.push_back(Feature(in, 2, 2, 1, 1, top + 1, 8));
  m.features.push_back(Feature(in, 5, 2, 1, 1, top + 1, 6));
  for (int i = 0; i < 10; ++i) m.params.push_back(FloatWord(SmallFloat(in)));
  m.params.push_back(in.Bend(1 + in.Byte() % 64));  // image height
  m.params.push_back(in.Bend(1 + in.Byte() % 64));  // image width
  m.params.push_back(in.Bend(classes));
  m.params.push_back(in.Bend(top));
  m.params.push_back(in.Bend(1 + in.Byte() % 32));
  m.params.push_back(in.Bend(fixed) | (in.Byte() & 1) << 8);
  return m;
}

OperatorModel StableSort(Reader& in) {
  OperatorModel m;
  const uint32_t n = 1 + in.Byte() % 3;
  const uint32_t w = 1 + in.Byte() % 24;
  const uint32_t c = 6 + in.Byte() % 4;
  m.features = {Feature(in, 2, 1, n, 1, w, c), Feature(in, 2, 1, n, 1, w, c), Feature(in, 2, 2, n, 1, w, c)};
  m.inputs = 2;
  const uint32_t branches = 1 + in.Byte() % 4;
  std::vector<uint8_t> block(4 * (12 + (2 * branches + 3) / 4 * 4) + 4, 0);
  const uint32_t head[3] = {in.Bend(in.Byte()), in.Bend(in.Byte() % 8), in.Bend(branches)};
  std::memcpy(block.data(), head, 12);
  for (uint32_t j = 0; j < 2 * branches; ++j) block[12 + j] = static_cast<uint8_t>(in.Bend(in.Byte() % 32));
  block[block.size() - 4] = in.Byte() % 4 == 0 ? 1 : 0;
  m.params.resize(block.size() / 4);
  std::memcpy(m.params.data(), block.data(), block.size());
  m.params.resize(in.Bend(static_cast<uint32_t>(m.params.size())) % 40);
  return m;
}

OperatorModel DppResult(Reader& in) {
  OperatorModel m;
  static const uint32_t kInTypes[] = {1, 2, 3, 4};
  const uint32_t n = 1 + in.Byte() % 3;
  const uint32_t slots = 1 + in.Byte() % 8;
  const uint32_t w = slots + 1 + in.Byte() % 3;
  m.features = {Feature(in, kInTypes[in.Byte() % 4], 1, n, 1, w, 6),
                Feature(in, 1 + in.Byte() % 10, 2, n, 1, slots, 6)};
  m.inputs = 1;
  m.params.push_back(in.Word());
  for (int f = 0; f < 6; ++f) m.params.push_back(in.Bend(1 + in.Byte() % 4));
  m.params.push_back(in.Bend(slots));
  m.params.push_back(in.Bend(1 + in.Byte() % 16));
  m.params.resize(in.Bend(9) % 12);
  return m;
}

OperatorModel Filter(Reader& in) {
  OperatorModel m;
  const uint32_t n = 1 + in.Byte() % 3;
  const uint32_t payload = in.Byte() % 6;
  const uint32_t entries = 1 + in.Byte() % 8;
  // Each argument read in its own statement: the order of a call's arguments is not fixed.
  const uint32_t h = 1 + in.Byte() % 6;
  const uint32_t w = 1 + in.Byte() % 6;
  const uint32_t c = payload + 8 + in.Byte() % 4;
  FixtureFeature boxes = Feature(in, 1, 1, n, h, w, c);
  const uint32_t type = 1 + in.Byte() % 10;
  const uint32_t count_c = payload + 2 + in.Byte() % 3;
  m.features = {boxes, Feature(in, type, 2, n, 1, entries, count_c)};
  m.features[0].header_size = 16;
  m.inputs = 1;
  m.params = {in.Bend(payload), in.Bend(entries)};
  m.params.resize(in.Bend(2) % 4);
  return m;
}

// Fills a model input's device bytes: random, with every batch's list header set to a count that
// the batch mostly holds.
void FillInput(Reader& in, uint32_t type, uint32_t index, const FixtureFeature& f, uint8_t* p, uint32_t total) {
  for (uint32_t k = 0; k < total; ++k) p[k] = in.Byte();
  const uint32_t aligned_w = f.aligned[2] != 0 ? f.aligned[2] : f.dims[2];
  const uint32_t aligned_c = f.aligned[3] != 0 ? f.aligned[3] : f.dims[3];
  const uint32_t aligned_h = f.aligned[1] != 0 ? f.aligned[1] : f.dims[1];
  if (aligned_w == 0 || aligned_c == 0 || aligned_h == 0 || f.dims[1] == 0 || f.dims[2] == 0) return;
  if (type == 6 && index == 0 && total >= 4) {
    const uint32_t word = 16 * in.Bend(in.Byte() % (aligned_w + 1));
    std::memcpy(p, &word, 4);
  }
  if (type == 7 && index < 2) {
    const uint64_t batch = uint64_t{aligned_w} * aligned_c * 2;
    for (uint32_t b = 0; b < f.dims[0] && (b + 1) * batch <= total; ++b) {
      // The reference list announces at least the boxes of the box list, which share its bytes
      // otherwise; boxes are kept upright by their sizes.
      const auto count = static_cast<uint16_t>(16 * in.Bend(in.Byte() % aligned_w));
      std::memcpy(p + b * batch, &count, 2);
      for (uint32_t k = 1; k < aligned_w; ++k) {
        auto* box = reinterpret_cast<int16_t*>(p + b * batch + k * aligned_c * 2);
        box[2] = static_cast<int16_t>(box[0] + (in.Byte() % 64));
        box[3] = static_cast<int16_t>(box[1] + (in.Byte() % 64));
      }
    }
  }
  if (type == 3) {
    // The count element of every batch, mostly a whole number of records.
    uint32_t element = f.element_type == 1 ? 1 : f.element_type == 2 ? 2 : f.element_type == 3 ? 4 : 8;
    const uint64_t batch = uint64_t{f.dims[2]} * 6 * element;
    for (uint32_t b = 0; b < f.dims[0] && (b + 1) * batch <= total; ++b) {
      const uint32_t count = in.Bend(in.Byte() % 64);
      std::memcpy(p + b * batch, &count, element < 4 ? element : 4);
    }
  }
  if (type == 5) {
    const uint64_t batch = uint64_t{aligned_h} * aligned_w * aligned_c + 16;
    for (uint32_t b = 0; b < f.dims[0] && (b + 1) * batch <= total; ++b) {
      const auto count = static_cast<uint16_t>(in.Bend(in.Byte() % (f.dims[1] * f.dims[2] + 1)));
      std::memcpy(p + b * batch, &count, 2);
      for (uint32_t k = 0; k < count && 16 + (k + 1) * uint64_t{f.dims[3]} <= batch; ++k) {
        uint8_t* entry = p + b * batch + 16 + k * f.dims[3];
        entry[4] = static_cast<uint8_t>(in.Bend(in.Byte() % f.dims[1]));
        entry[5] = 0;
        entry[6] = static_cast<uint8_t>(in.Bend(in.Byte() % f.dims[2]));
        entry[7] = 0;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  static const uint32_t kOperators[] = {3, 5, 6, 7};
  const uint32_t type = kOperators[in.Byte() % 4];
  OperatorModel op = type == 3 ? DppResult(in) : type == 5 ? Filter(in) : type == 6 ? Rcnn(in) : StableSort(in);
  FixtureModel m = qxdk::testing_qxm::SimpleModel();
  m.features = op.features;
  m.inputs.clear();
  m.outputs.clear();
  for (uint32_t i = 0; i < m.features.size(); ++i) (i < op.inputs ? m.inputs : m.outputs).push_back(i);
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment segment_record;
  segment_record.type = type;
  segment_record.inputs = m.inputs;
  segment_record.outputs = m.outputs;
  segment_record.table = op.params;
  m.segments.push_back(segment_record);
  qxdk::testing_qxm::FixtureFile file;
  file.models = {m};
  const std::vector<uint8_t> bytes = qxdk::testing_qxm::BuildFixture(file);
  qxrtInternalSetMarchMayCheck(file.march, 0);
  qxrt_qxm_handle_t qxm = 0;
  if (qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()) != qxrtSuccess) return 0;
  uint64_t model = 0;
  std::vector<uint64_t> blocks;
  auto block = [&blocks](uint32_t bytes_wanted) {
    uint64_t b = 0;
    if (qxrtInternalDeviceMalloc(&b, bytes_wanted, 0, 0) != qxrtSuccess) return uint64_t{0};
    std::memset(reinterpret_cast<void*>(b), 0, bytes_wanted);
    blocks.push_back(b);
    return b;
  };
  if (qxrtGetModelHandle(&model, qxm, m.name.c_str()) == qxrtSuccess && qxrtInternalRiInit(kRi, model) == qxrtSuccess) {
    qxdk::QxrtRunInstance* ri = &qxdk::g_qxrt_run_instances[kRi];
    const uint8_t* record = nullptr;
    qxdk::qxrtInternalGetModelInfoFromHandle(&record, model);
    ri->segment_infos = record + qxdk::RdI32(record + 232);
    ri->segment_num = qxdk::Rd32(record + 236);
    ri->current_segment = ri->segment_num - 1;
    ri->runtime_batch_num = 1;
    ri->ri_config.config_tag = qxdk::kQxrtRiConfigTag;
    ri->ri_config.combined_output_region = block(1 << 16);
    bool placed = ri->ri_config.combined_output_region != 0;
    // A start refuses outputs that its combined output region cannot hold.
    uint32_t output_num = 0;
    const uint64_t* outputs = nullptr;
    qxrtGetOutputFeatureNumber(&output_num, model);
    qxrtGetOutputFeatureHandles(&outputs, model);
    uint64_t output_bytes = 0;
    for (uint32_t i = 0; i < output_num; ++i) {
      uint32_t bytes_of_output = 0;
      qxrtGetFeatureAlignedTotalByteSize(&bytes_of_output, outputs[i]);
      output_bytes += bytes_of_output;
    }
    placed = placed && output_bytes <= (1u << 16);
    ri->ri_config.combined_output_region_size = 1 << 16;
    const uint64_t* handles = nullptr;
    qxrtGetInputFeatureHandles(&handles, model);
    std::vector<qxrt_ri_input_info_t> records;
    for (uint32_t i = 0; i < op.inputs && placed; ++i) {
      uint32_t total = 0;
      uint32_t aligned[4] = {};
      qxrtGetFeatureAlignedTotalByteSize(&total, handles[i]);
      qxrtGetFeatureAlignedDimension(aligned, handles[i]);
      // Features of bent dimensions may be larger than the device memory is worth spending.
      const uint64_t b = total <= (1u << 20) ? block(total + 16) : 0;
      placed = b != 0;
      if (!placed) break;
      FillInput(in, type, i, m.features[i], reinterpret_cast<uint8_t*>(b), total);
      const uint32_t samples = aligned[0] != 0 ? aligned[0] : 1;
      for (uint32_t n = 0; n < samples; ++n) {
        qxrt_ri_input_info_t r{};
        r.feature_handle = handles[i];
        r.feature_ptr = b + uint64_t{n} * ((total + samples - 1) / samples);
        records.push_back(r);
      }
    }
    if (placed && qxdk::qxrtInternalAssignRiBatchInputInfo(kRi, records.data(),
                                                           static_cast<uint32_t>(records.size())) == qxrtSuccess) {
      const uint8_t* segment = ri->segment_infos + ri->current_segment * sizeof(qxdk::SegmentInfo);
      const int32_t status = qxdk::g_qxrt_cpu_operators[type](kRi, segment);
      if (status < 0 || status > 66) {
        std::fprintf(stderr, "operator %u returned %d\n", type, status);
        std::abort();
      }
    }
    qxrtRiDestroy(kRi);
  }
  qxrtOffloadQXM(qxm);
  for (uint64_t b : blocks) qxrtInternalDeviceFree(b);
  return 0;
}
