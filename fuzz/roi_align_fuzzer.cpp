// Fuzz target: a RoiAlign segment with random pyramid levels (shapes of int8 or other types), a
// random ROI tensor (header and boxes), a random parameter block of ROI-layout, count, pooling and
// padding choices, and random device bytes, run on a march chosen by the bytes: without run-time
// generation the ROI preparation, the level mapping and the CPU RoiAlign run; on the marches that
// generate, the level driver and the generators of both generations run as well, with the CPU for
// the ROIs they give up on. Every status is acceptable; a read or write outside the features'
// buffers, the parameter block or a code buffer is a finding (AddressSanitizer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/cpu_segment_fuzz_input.h"
#include "fuzz/cpu_segment_fuzz_run.h"
#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/funccall.h"
#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/resize/roi_align.h"
#include "runtime/run/run_instance.h"
#include "runtime/run/run_instance_loop.h"

namespace {

using qxdk::fuzz::RandomFeature;
using qxdk::testing_qxm::FixtureFeature;
using qxdk::testing_qxm::FixtureModel;
using qxdk::testing_qxm::FixtureSegment;

using Reader = qxdk::fuzz::ByteReader;

constexpr uint32_t kRi = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qxdk;
  Reader in{data, size};
  const uint32_t levels = 1 + in.Byte() % 2;
  const uint32_t inputs = levels + 1;
  const uint32_t outputs = 1;
  FixtureModel m = testing_qxm::SimpleModel();
  m.features.clear();
  m.inputs.clear();
  m.outputs.clear();
  for (uint32_t i = 0; i < inputs + outputs; ++i) {
    FixtureFeature f = RandomFeature(in, i < inputs ? 1 : 2);
    // Mostly the element types the segment works on: int8 levels and output, int16 ROIs.
    if ((in.Byte() & 3) != 0) f.element_type = i == levels ? 2 : 1;
    if (i == levels) f.dynamic_n_index = (in.Byte() & 7) == 0 ? -1 : 0;
    m.features.push_back(f);
    (i < inputs ? m.inputs : m.outputs).push_back(i);
  }
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment op;
  op.type = 4;
  op.inputs = m.inputs;
  op.outputs = m.outputs;
  op.operator_version[0] = 1;
  op.operator_version[1] = in.Byte() % 2;
  // The parameter block: small values in the words the segment reads, anything elsewhere.
  uint8_t params[roi_align_param::kSize] = {};
  for (uint8_t& byte : params) byte = in.Byte();
  auto set = [&params](uint32_t at, int32_t v) { std::memcpy(params + at, &v, 4); };
  set(roi_align_param::kLevelCount, static_cast<int32_t>((in.Byte() & 7) == 0 ? in.Byte() % 7 : levels));
  for (uint32_t l = 0; l < 5; ++l) {
    set(roi_align_param::kFeatureStrideH + 4 * l,
        (in.Byte() & 7) == 0 ? static_cast<int8_t>(in.Byte()) : 1 << (in.Byte() % 6));
    set(roi_align_param::kFeatureStrideW + 4 * l,
        (in.Byte() & 7) == 0 ? static_cast<int8_t>(in.Byte()) : 1 << (in.Byte() % 6));
  }
  set(roi_align_param::kNumPooling, static_cast<int32_t>(in.Byte() % 6) - 1);
  set(roi_align_param::kMaxNumPooling, static_cast<int32_t>(in.Byte() % 6) - 1);
  set(roi_align_param::kPaddingMode, static_cast<int32_t>(in.Byte() % 4));
  set(roi_align_param::kMiddleLayerId, static_cast<int32_t>(in.Byte() % 4));
  set(roi_align_param::kBaseImageScale, static_cast<int32_t>(in.Byte()));
  set(roi_align_param::kMaxRoiNum, static_cast<int32_t>(in.Byte() % 40));
  set(roi_align_param::kRoiLayout, static_cast<int32_t>(in.Byte() % 3));
  params[roi_align_param::kHwRoiFormat] = in.Byte() & 1;
  const uint32_t words = (in.Byte() & 3) == 0 ? in.Byte() % 34 : 33;
  for (uint32_t w = 0; w < words; ++w) op.table.push_back(Rd32(params + 4 * w));
  m.segments.push_back(op);
  constexpr uint32_t kMarches[] = {QXRT_MARCH_V3S, QXRT_MARCH_V31, QXRT_MARCH_V3E, QXRT_MARCH_Q7, QXRT_MARCH_Q7A};
  m.march = kMarches[in.Byte() % 5];
  fuzz::RunLastSegment(m, in, kRi, [](uint32_t ri, const uint8_t* segment) {
    qxrt_funccall_t* calls = nullptr;
    uint32_t count = 0;
    g_qxrt_jit_generators[4](&calls, &count, ri, segment);
  });
  return 0;
}
