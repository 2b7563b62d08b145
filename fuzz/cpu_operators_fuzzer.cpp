// Fuzz target: a CPU segment of one of the post-process, gather, scatter, top-k, voxel and
// detection types, with random features (counts, element types, valid and aligned dimensions,
// byte order), a random operator version and parameter block and random device bytes, run by its
// operator on a run instance stopped at it. Every status is acceptable; a read or write outside
// the features' buffers or the parameter block is a finding (AddressSanitizer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/cpu_segment_fuzz_input.h"
#include "fuzz/cpu_segment_fuzz_run.h"
#include "runtime/base/byte_reads.h"
#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/log.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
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
  static const uint32_t kOperators[] = {1, 9, 12, 13, 15, 16, 17, 18, 19, 20};
  const uint32_t type = kOperators[in.Byte() % 10];
  const uint32_t inputs = 1 + in.Byte() % 3;
  const uint32_t outputs = 1 + in.Byte() % 2;
  FixtureModel m = testing_qxm::SimpleModel();
  m.features.clear();
  m.inputs.clear();
  m.outputs.clear();
  for (uint32_t i = 0; i < inputs + outputs; ++i) {
    m.features.push_back(RandomFeature(in, i < inputs ? 1 : 2));
    (i < inputs ? m.inputs : m.outputs).push_back(i);
  }
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  FixtureSegment op;
  op.type = type;
  op.inputs = m.inputs;
  op.outputs = m.outputs;
  op.operator_version[0] = static_cast<uint8_t>(1 + (in.Byte() % 8 == 0 ? 2 : 0));
  op.operator_version[1] = in.Byte() % 3;
  // Parameter words: small counts and flags, floats and anything at all; the detection block
  // walked as its lists count (with an exponential table now and then), other blocks of the
  // sizes the operators read.
  auto word = [&in]() -> uint32_t {
    const uint8_t kind = in.Byte() % 4;
    if (kind == 0) return in.Byte() % 8;
    if (kind == 1) {
      const float f = static_cast<float>(static_cast<int8_t>(in.Byte())) / 4.0f;
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      return bits;
    }
    return in.Word();
  };
  if (type == 16 && (in.Byte() & 3) != 0) {
    op.table.push_back(1 + in.Byte() % inputs);
    for (int k = 0; k < 11; ++k) op.table.push_back(word());
    for (int l = 0; l < 14; ++l) {
      const uint32_t count = l == 12 && (in.Byte() & 1) != 0 ? 256 : in.Byte() % 6;
      op.table.push_back(count);
      for (uint32_t k = 0; k < count; ++k) op.table.push_back(l == 12 ? in.Byte() : word());
    }
    for (int k = 0; k < 4; ++k) op.table.push_back(in.Byte() & 1);
  } else {
    static const uint32_t kCounts[] = {0, 1, 3, 5, 11, 12, 20, 30, 70};
    const uint8_t pick = in.Byte() % 10;
    const uint32_t words = pick < 9 ? kCounts[pick] : in.Byte() % 96;
    for (uint32_t w = 0; w < words; ++w) op.table.push_back(word());
  }
  m.segments.push_back(op);
  m.march = (in.Byte() & 1) != 0 ? QXRT_MARCH_V31 : QXRT_MARCH_Q7;
  fuzz::RunLastSegment(m, in, kRi,
                       [type](uint32_t ri, const uint8_t* segment) { g_qxrt_cpu_operators[type](ri, segment); });
  return 0;
}
