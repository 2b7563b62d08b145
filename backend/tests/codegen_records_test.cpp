// The segment and function-call records of code generation as values (copies, moves, fresh
// records, the entry image of a call) and the three stable orderings of segment and instruction
// lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/codegen_state.h"
#include "inst/inst.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

// Checks that the records of code generation behave as values and that the three sorts keep ties
// in their old order. Nop makes instructions that differ by name, which is how a test follows them
// through a copy, a move or a sort. FilledRecord gives the copy and move tests the same starting
// record, and they compare source and target afterwards. The sorting tests give each element a
// rank and read the names or indexes back in their new order.
std::shared_ptr<Inst> Nop(const std::string& name) {
  return std::make_shared<NopInst>(name, std::vector<std::shared_ptr<Tensor>>{},
                                   std::vector<std::shared_ptr<Tensor>>{});
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// A record with something in every list and a call with a register and both images touched.
CodegenState FilledRecord(const std::shared_ptr<Tensor>& tensor) {
  CodegenState record;
  record.index = 3;
  record.cpu_operator = 7;
  record.segment_info.core_mask = 0x3;
  record.segment_info_extend.stage_index = 5;
  record.insts = {Nop("a"), Nop("b")};
  // The lists hold bare pointers, so the caller has to keep the tensor alive for as long as the
  // record and its copies are read.
  record.inputs = {tensor.get()};
  record.outputs = {tensor.get()};
  record.args = {1, 2, 3};
  record.input_regions = {{tensor.get(), Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 3, 4))}};
  record.dynamic_n_index = 2;
  record.max_dynamic_n = 8;
  // The call refers to the record's own first instruction, so the copy test can check that the
  // link still leads to the same object.
  FunccallRecord call{{record.insts[0]}, 1};
  call.registers.insert(RegisterRequirement{4, {1}});
  call.info.estimated_time_us = 11;
  call.info_extend.worst_estimated_time_us = 12;
  record.funccalls.push_back(call);
  return record;
}

TEST(CodegenRecordTest, AFreshRecordHasNoDynamicNAndZeroImages) {
  const CodegenState record;
  EXPECT_EQ(record.dynamic_n_index, -1);
  EXPECT_EQ(record.dynamic_batch, 0);
  EXPECT_EQ(record.dynamic_n_resolved, 0);
  EXPECT_EQ(record.max_dynamic_n, 0u);
  EXPECT_EQ(record.dynamic_n_unit, 0u);
  // The images are read as raw bytes, so padding counts too. With a 72-byte SegmentInfo the count
  // is reached only if each byte is zero, and a field that makes the struct larger changes the
  // count as well.
  const auto* info = reinterpret_cast<const uint8_t*>(&record.segment_info);
  const auto* extend = reinterpret_cast<const uint8_t*>(&record.segment_info_extend);
  EXPECT_EQ(std::count(info, info + sizeof(SegmentInfo), 0), 72);
  EXPECT_EQ(std::count(extend, extend + sizeof(SegmentInfoExtend), 0), 260);
}

TEST(CodegenRecordTest, ACopySharesTheInstructionsAndOwnsItsRegisterSets) {
  auto tensor = Tensor::CreateDefaultFeature("t");
  CodegenState source = FilledRecord(tensor);
  CodegenState copy = source;
  EXPECT_EQ(copy.insts, source.insts);  // the same Inst objects
  EXPECT_EQ(copy.funccalls[0].insts[0], source.insts[0]);
  EXPECT_EQ(copy.segment_info.core_mask, 0x3);
  EXPECT_EQ(copy.segment_info_extend.stage_index, 5u);
  EXPECT_EQ(copy.funccalls[0].info.estimated_time_us, 11u);
  EXPECT_EQ(copy.funccalls[0].info_extend.worst_estimated_time_us, 12u);
  // Changing the copy must leave the source alone: its call still has the one register requirement
  // and its args still have three entries.
  copy.funccalls[0].registers.insert(RegisterRequirement{9, {}});
  copy.args.push_back(4);
  EXPECT_EQ(source.funccalls[0].registers.size(), 1u);
  EXPECT_EQ(source.args.size(), 3u);
}

TEST(CodegenRecordTest, AMovedFromRecordKeepsItsScalarsAndHasEmptyLists) {
  auto tensor = Tensor::CreateDefaultFeature("t");
  for (const bool by_assignment : {false, true}) {
    CodegenState source = FilledRecord(tensor);
    CodegenState assigned;
    // The old instruction shows that move assignment replaces the list: the target must hold a and
    // b, without old.
    assigned.insts = {Nop("old")};
    if (by_assignment) assigned = std::move(source);
    // One branch runs per round: the move constructor takes source directly, or it takes assigned,
    // which has already received source by move assignment. Either way source has been moved from
    // by now.
    const CodegenState target = by_assignment ? std::move(assigned) : CodegenState(std::move(source));
    EXPECT_EQ(Names(target.insts), (std::vector<std::string>{"a", "b"})) << by_assignment;
    EXPECT_EQ(target.funccalls.size(), 1u) << by_assignment;
    EXPECT_EQ(source.index, 3u) << by_assignment;
    EXPECT_EQ(source.segment_info.core_mask, 0x3) << by_assignment;
    // Reading the moved-from record is intended: its lists have to be empty, while index and
    // core_mask above keep their values.
    EXPECT_TRUE(source.insts.empty() && source.binsts.empty() && source.inputs.empty() && source.outputs.empty() &&
                source.args.empty() && source.input_regions.empty() && source.funccalls.empty())
        << by_assignment;
  }
}

TEST(CodegenRecordTest, TheCallImageTakesTheCoreAndTheDynamicFlagOfTheRecord) {
  FunccallRecord call{{}, 1};
  call.dynamic_batch = 1;
  // The image starts with core 0 while the record was built with 1, so a 1 in the result must come
  // from the record.
  call.info.core_index = 0;
  call.info.estimated_time_us = 40;
  const FunccallInfo image = call.InfoImage();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
  // The two offsets are checked as well as the values, so a change in the layout of FunccallInfo
  // fails here.
  EXPECT_EQ(bytes[24], 1);
  EXPECT_EQ(bytes[1204], 1);
  EXPECT_EQ(image.estimated_time_us, 40u);
  EXPECT_EQ(call.info.core_index, 0);  // the record's image itself is left as it is
}

TEST(CodegenRecordTest, SegmentsSortStablyByInputPart) {
  struct Case {
    const char* name;
    std::vector<int32_t> parts;
    std::vector<uint32_t> want_indexes;
  };
  // In the interleaved case part 0 holds segments 1 and 3, part 1 holds 0 and 4, and part 2 holds
  // 2, which gives 1, 3, 0, 4, 2.
  const Case cases[] = {
      {"one part keeps the order", {0, 0, 0, 0}, {0, 1, 2, 3}},
      {"parts interleaved", {1, 0, 2, 0, 1}, {1, 3, 0, 4, 2}},
      {"descending", {2, 1, 0}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<CodegenState> segments(c.parts.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      // The indexes must differ, since the sort stops on a repeated one. The instruction named
      // after the index shows that each record moved as a whole.
      segments[i].index = static_cast<uint32_t>(i);
      segments[i].part_index = c.parts[i];
      segments[i].insts = {Nop("s" + std::to_string(i))};
    }
    SortSegmentsByPart(segments);
    std::vector<uint32_t> indexes;
    for (const CodegenState& segment : segments) {
      indexes.push_back(segment.index);
      EXPECT_EQ(segment.insts[0]->name, "s" + std::to_string(segment.index)) << c.name;
    }
    EXPECT_EQ(indexes, c.want_indexes) << c.name;
  }
  // Two fresh records both have index 0, which is the repeated index the sort refuses.
  std::vector<CodegenState> twice(2);
  const ChildResult result = RunInChild([&] { SortSegmentsByPart(twice); });
  EXPECT_NE(result.output.find("internal error: segment index 0 is not unique"), std::string::npos) << result.output;
}

TEST(CodegenRecordTest, InstructionsSortStablyByTheirRanks) {
  const std::vector<std::shared_ptr<Inst>> all = {Nop("a"), Nop("b"), Nop("c"), Nop("d"), Nop("e")};
  InstRanks first, second;
  // The rank pairs are a (1,2), b (0,5), c (1,1), d (0,5) and e (1,2). The first rank puts b and d
  // in front, and the second puts c before a and e.
  const uint32_t first_ranks[] = {1, 0, 1, 0, 1};
  const uint32_t second_ranks[] = {2, 5, 1, 5, 2};
  for (size_t i = 0; i < all.size(); ++i) {
    first[all[i].get()] = first_ranks[i];
    second[all[i].get()] = second_ranks[i];
  }
  std::vector<std::shared_ptr<Inst>> insts = all;
  SortInstsByRanks(insts, first, second);
  // b and d tie on both ranks and keep their order, as do a and e.
  EXPECT_EQ(Names(insts), (std::vector<std::string>{"b", "d", "c", "a", "e"}));

  std::vector<Inst*> pointers;
  for (const auto& inst : all) pointers.push_back(inst.get());
  // By the second rank alone c has 1, a and e have 2, and b and d have 5; ties again keep the
  // order of the list.
  SortInstsByRank(pointers, second);
  std::vector<std::string> names;
  for (const Inst* inst : pointers) names.push_back(inst->name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "e", "b", "d"}));

  // Without a rank for c both sorts must throw; a missing entry does not count as rank 0.
  InstRanks missing = first;
  missing.erase(all[2].get());
  insts = all;
  EXPECT_THROW(SortInstsByRanks(insts, missing, second), std::out_of_range);
  EXPECT_THROW(SortInstsByRank(pointers, missing), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
