// Properties of group code generation over random first-generation chains trialled for real, and
// lists that depend neither on heap addresses nor on threads.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/layer_group/tests/layer_group_codegen_fixture.h"

namespace qxdk {
namespace {

// Each round builds a short chain, trials it with TryCompile and hands a successful trial to
// GenerateCode, whose list is then walked once in order. The walk remembers which root tensors
// have been written and gathers the rows of the stores; the coverage check runs after it. Pointers
// into the chain serve as keys, so they are used only while that round's chain lives. The second
// test compares lists as text, which outlives the model it was generated from.
struct RandomChain : testing::LgModel {
  RandomChain(std::mt19937& random, uint32_t length) : LgModel(kMarchQ7A) {
    const uint32_t heights[] = {8, 12, 16, 24, 32};
    const uint32_t widths[] = {8, 16};
    // A braced list is evaluated from left to right, so the height is drawn before the width and a
    // seed gives the same shapes with any compiler.
    dims = {1, heights[random() % 5], widths[random() % 2], 32};
    for (uint32_t i = 0; i < length; ++i) {
      testing::AddAnalysisInst(*this, TILE, "e" + std::to_string(i), {"x" + std::to_string(i)},
                               {"x" + std::to_string(i + 1)});
    }
    // This reader has index `length`, one past the group's last instruction, so the chain's final
    // tensor is read outside the group.
    Add(ELEMENTWISE, "after", {"x" + std::to_string(length)}, {"y"});
    for (auto& [name, t] : tensors) {
      t->SetRealDim(dims);
      testing::LayOutForQ7(*t);
    }
    for (const auto& inst : insts) inst->pe_number = 1;
    group = std::make_shared<Q7LayerGroup>(march.get(), nullptr, allocator, run_info, nullptr, insts, 0, length - 1,
                                           "lg", true, 1, LgTensorSet{});
  }
  T4<uint32_t> dims;
  std::shared_ptr<Q7LayerGroup> group;
};

// Instructions write tile children, while the trial's peaks are keyed by root tensors, so an
// output is traced back to its parent first.
const Tensor* RootWritten(const Inst& inst) {
  if (inst.GetType() == STORE) return nullptr;
  return inst.OutputAt()->GetParentOrSelf();
}

TEST(GenerateCodePropertyTest, RandomChainsStoreEveryRowOnceAndComputeAfterTheirInputs) {
  // One generator feeds every draw, so adding or reordering a draw changes all later rounds.
  std::mt19937 random(20261228);
  int generated = 0;
  for (int round = 0; round < 60; ++round) {
    RandomChain chain(random, 1 + random() % 4);
    layer_group_choices_t choices =
        testing::Choices({1, 1 + static_cast<uint32_t>(random() % 4), 1 + static_cast<uint32_t>(random() % 2), 1});
    choices.reuse_h_overlap = static_cast<uint8_t>(random() % 2);
    const LayerGroup::TryAllocationResult result = chain.group->TryCompile(choices, false);
    // A random split may not fit; such a round is skipped, and the count at the end keeps the test
    // from passing on skips alone.
    if (result.status_code != LayerGroup::SUCCESS) continue;
    ++generated;
    const auto insts = chain.group->GenerateCode(result, 1, false);
    const std::string what = "round " + std::to_string(round) + " sn " + choices.sn.ToShapeString();

    // Per W column and output the stored rows, which must cover the output once.
    std::map<std::pair<const Tensor*, int32_t>, std::vector<std::pair<int32_t, int32_t>>> stored;
    std::set<const Tensor*> written;
    for (const auto& inst : insts) {
      if (inst->GetType() == STORE) {
        const Roi roi = inst->GetOutputWrittenRoi();
        // Rows are kept half-open: a store at row 8 of 8 rows is recorded as 8 to 16.
        stored[{inst->GetInput()->GetParentOrSelf(), roi.coord.w}].emplace_back(
            roi.coord.h, roi.coord.h + static_cast<int32_t>(roi.size.h));
        continue;
      }
      // Loads, fetches and moves may read tensors nothing in the list has written, but their
      // outputs still count as written below. The check is per root tensor, not per row.
      if (inst->GetType() != LOAD && inst->GetType() != FETCH_ROI && inst->GetType() != MOVE_TENSOR) {
        for (const auto& input : inst->inputs) {
          EXPECT_EQ(written.count(input->GetParentOrSelf()), 1u)
              << what << ": " << inst->name << " reads " << input->name;
        }
      }
      // Nothing written is larger than the SRAM the trial gave its tensor.
      const Tensor* root = RootWritten(*inst);
      if (root != nullptr) {
        written.insert(root);
        EXPECT_TRUE(inst->GetOutputWrittenRoi().size <= result.peak_requirements.at(root))
            << what << ": " << inst->name;
      }
    }
    ASSERT_FALSE(stored.empty()) << what;
    for (auto& [key, rows] : stored) {
      // After sorting, each band must begin where the previous one ended. With height 16, bands
      // 0-8 and 8-16 take `next` from 0 to 8 to 16; a second band from 6 would be an overlap, one
      // from 10 a gap.
      std::sort(rows.begin(), rows.end());
      int32_t next = 0;
      for (const auto& [begin, end] : rows) {
        EXPECT_EQ(begin, next) << what;
        next = end;
      }
      EXPECT_EQ(next, static_cast<int32_t>(chain.dims.h)) << what;
    }
    EXPECT_EQ(stored.size(), choices.sn.w) << what;
  }
  EXPECT_GE(generated, 20);
}

// Everything of a generated list but the ids: names, kinds, cores, tiles, regions and the
// placement of every operand.
std::string Describe(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::ostringstream out;
  for (const auto& inst : insts) {
    const Roi roi = inst->GetOutputWrittenRoi();
    out << inst->name << " " << inst->GetType() << " core " << int{inst->core_id} << " "
        << inst->split_count.ToShapeString() << " " << inst->split_index.ToShapeString() << " "
        << roi.size.ToShapeString() << "@" << roi.coord.ToString(true) << " from " << inst->original_inst->name;
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      const Tensor* t = inst->GetInputOutput(i);
      out << " | " << t->name << " " << t->root_offset.ToString(true) << " " << t->GetAlignedDim().ToShapeString()
          << " " << t->sram_range.ToString() << " " << t->sram_position.GetSliceId() << ","
          << t->sram_position.GetSliceOffset();
    }
    out << "\n";
  }
  return out.str();
}

std::string GenerateChain(const T4<uint32_t>& sn) {
  testing::CodegenChain chain(kMarchQ7A, {1, 32, 16, 32});
  auto group = chain.Group();
  const auto result = group->TryCompile(testing::Choices(sn), false);
  if (result.status_code != LayerGroup::SUCCESS) return "failed: " + StatusName(result.status_code);
  return Describe(group->GenerateCode(result, 2, false));
}

TEST(GenerateCodePropertyTest, TheListIsTheSameAtOtherAddressesAndOnSixteenThreads) {
  const T4<uint32_t> sn{1, 4, 2, 1};
  const std::string first = GenerateChain(sn);
  // Two equal failure texts would compare as equal lists, so a failed trial has to stop the test
  // here.
  ASSERT_EQ(first.rfind("failed", 0), std::string::npos) << first;
  // Other heap addresses: memory taken in between moves the next model's objects.
  std::vector<std::unique_ptr<char[]>> ballast;
  // The blocks, 97 to 6208 bytes, stay held during the next call, so their memory cannot be reused
  // by it.
  for (int i = 0; i < 64; ++i) ballast.push_back(std::make_unique<char[]>(static_cast<size_t>(97 * (i + 1))));
  EXPECT_EQ(GenerateChain(sn), first);
  std::vector<std::string> lists(16);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it; each thread writes only its own
  // element of a vector that is already full size.
  for (size_t i = 0; i < lists.size(); ++i) threads.emplace_back([&, i] { lists[i] = GenerateChain(sn); });
  for (auto& thread : threads) thread.join();
  for (const std::string& list : lists) EXPECT_EQ(list, first);
}

}  // namespace
}  // namespace qxdk
