// The function-call steps one after another on a synthetic model: the call and segment images,
// the argument words and the hardware lists do not depend on the thread count or the run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/codegen/funccall_steps.h"
#include "compiler/tests/funccall_test_support.h"

namespace qxdk {
namespace {

using testing::TestBInst;

// Everything the packed model would carry of the segments, as bytes.
std::vector<uint8_t> Images(const Compiler& compiler) {
  std::vector<uint8_t> bytes;
  // Copies raw memory, so for the structs every byte takes part in the comparison, padding
  // included.
  const auto append = [&](const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  };
  for (const CodegenState& segment : compiler.segments) {
    append(&segment.segment_info, sizeof(segment.segment_info));
    append(segment.args.data(), segment.args.size() * sizeof(uint32_t));
    for (const FunccallRecord& call : segment.funccalls) {
      // InfoImage returns by value; the local gives append an address to read from.
      const FunccallInfo info = call.InfoImage();
      append(&info, sizeof(info));
      append(&call.info_extend, sizeof(call.info_extend));
      for (const auto& binst : call.binsts) {
        // Eight bytes match the encoded size of TestBInst, the kind of instruction the test
        // assembler makes.
        uint8_t word[8];
        binst->Encode(word);
        append(word, sizeof(word));
      }
    }
  }
  return bytes;
}

// Builds three segments of 40 chained Insts, runs the steps in their pipeline order and returns
// the bytes. Everything except `jobs` is the same on each call, so a difference between two
// results can come only from the thread count or from state left by an earlier run.
std::vector<uint8_t> CompileSyntheticModel(uint32_t jobs) {
  testing::FunccallFixture f;
  f.compiler.options.jobs = jobs;
  // Removes the Inst the fixture was constructed with, which belongs to none of the segments
  // below.
  f.compiler.insts.clear();
  f.compiler.summaries.emplace_back();
  f.assembler->checked = {POOLING};
  for (uint32_t s = 0; s < 3; ++s) {
    std::vector<int32_t> kinds(40, POOLING);
    auto insts = testing::MakeChain(kinds);
    insts[0]->inputs[0]->SetFeatureType(kFeatureModelInput);
    insts[0]->inputs[0]->SetInputIndex(static_cast<int32_t>(s));
    insts.back()->outputs[0]->SetAsModelOutput();
    insts.back()->outputs[0]->SetOutputIndex(static_cast<int32_t>(s));
    for (size_t i = 0; i < insts.size(); ++i) {
      // The switch after 25 Insts gives each segment at least two calls.
      insts[i]->core_id = i < 25 ? 0 : 1;
      // The 25 Insts of core 0 use 13 different registers, one more than the 12 a call can hold,
      // so the register budget cuts as well.
      f.march->registers[insts[i]->id] = {testing::Register(static_cast<uint32_t>(i % 13))};
      f.march->cycles[insts[i]->id] = 100 + i;
      f.compiler.summaries[0].per_layer[GetLayerSource(*insts[i])] = {i, 2 * i, 0};
      // The tags carry the position and the segment, so instructions that change places also
      // change the bytes.
      f.assembler->made[insts[i]->id] = {std::make_shared<TestBInst>(9, static_cast<uint32_t>(i)),
                                         std::make_shared<TestBInst>(6, static_cast<uint32_t>(s))};
    }
    // Emission refuses a pe_number of 0.
    f.AddSegment(insts).pe_number = 1;
  }
  // The order matters: scheduling needs the calls formed here, and emission comes last because it
  // completes the instruction lists and counters that Images reads.
  f.compiler.AssignFunccalls();
  f.compiler.ScheduleInsts();
  f.compiler.AddCheckInsts();
  f.compiler.PlaceOutputs();
  EmissionServices services;
  services.debug_record_size = [](const BInst&, uint32_t, uint32_t) { return 16u; };
  services.analyze = [](const BInstList& binsts) { return PerfCycles{binsts.size() * 7, binsts.size() * 9}; };
  EmitHardwareInstructions(f.compiler, services);
  return Images(f.compiler);
}

TEST(FunccallRoadTest, TheImagesAreTheSameForEveryThreadCountAndRun) {
  const std::vector<uint8_t> one = CompileSyntheticModel(1);
  // Guards against comparing images that are nearly empty: three segments with at least two calls
  // each must be present.
  ASSERT_GT(one.size(), 3 * sizeof(SegmentInfo) + 6 * sizeof(FunccallInfo));
  EXPECT_EQ(CompileSyntheticModel(16), one);
  EXPECT_EQ(CompileSyntheticModel(1), one);
}

}  // namespace
}  // namespace qxdk
