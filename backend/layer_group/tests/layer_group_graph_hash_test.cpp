// The computation-graph hash of a layer group.
#include "backend/layer_group/layer_group_graph_hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using testing::AddAnalysisInst;
using testing::LgModel;
using testing::UnpreparedGroup;

// The fold of one hash into the running value.
uint64_t Fold(uint64_t hash, uint64_t value) { return hash ^ (value + 0x9e3779b9 + (hash << 6) + (hash >> 2)); }

TEST(ComputeGraphHashTest, EmptyAndSingleGroups) {
  LgModel model(kMarchV31);
  AddAnalysisInst(model, 0, "zero", {"x"}, {"y"});  // a test instruction hashes to its type
  UnpreparedGroup group(model, 0, 0);
  EXPECT_EQ(ComputeGraphHash(group), 0x385fff1bdbu);
  group.insts_.clear();
  EXPECT_EQ(ComputeGraphHash(group), 0xdeadbeefu);
}

TEST(ComputeGraphHashTest, DepthFirstOverSramDependences) {
  // a writes t, which c reads; b is independent. The walk goes a, c (a's reader), then b.
  LgModel model(kMarchV31);
  AddAnalysisInst(model, 3, "a", {"x"}, {"t"});
  AddAnalysisInst(model, 4, "b", {"x"}, {"u"});
  AddAnalysisInst(model, 5, "c", {"t"}, {"v"});
  UnpreparedGroup group(model, 0, 2);
  EXPECT_EQ(ComputeGraphHash(group), Fold(Fold(Fold(0xdeadbeef, 3), 5), 4));

  // Without SRAM the read is no dependence: group order.
  model.Feature("t")->attributes->is_sram_needed = false;
  EXPECT_EQ(ComputeGraphHash(group), Fold(Fold(Fold(0xdeadbeef, 3), 4), 5));
  model.Feature("t")->attributes->is_sram_needed = true;
  model.Feature("t")->attributes->tensor_type = kTensorSramBuffer;
  EXPECT_EQ(ComputeGraphHash(group), Fold(Fold(Fold(0xdeadbeef, 3), 4), 5));
}

TEST(ComputeGraphHashTest, ReaderDependsOnTheNearerWriter) {
  // w1 and w2 both write t; r reads it after w2 and so hangs below w2 only.
  LgModel model(kMarchV31);
  AddAnalysisInst(model, 3, "w1", {"x"}, {"t"});
  AddAnalysisInst(model, 4, "w2", {"x"}, {"t"});
  AddAnalysisInst(model, 5, "r", {"t"}, {"v"});
  UnpreparedGroup group(model, 0, 2);
  EXPECT_EQ(ComputeGraphHash(group), Fold(Fold(Fold(0xdeadbeef, 3), 4), 5));
  // Swapping the independent writers changes the hash.
  std::swap(group.insts_[0], group.insts_[1]);
  EXPECT_EQ(ComputeGraphHash(group), Fold(Fold(Fold(0xdeadbeef, 4), 3), 5));
}

TEST(ComputeGraphHashTest, DebugGroupHashesTheSame) {
  LgModel model(kMarchV31);
  AddAnalysisInst(model, 3, "a", {"x"}, {"t"});
  AddAnalysisInst(model, 5, "c", {"t"}, {"v"});
  UnpreparedGroup group(model, 0, 1);
  const uint64_t plain = ComputeGraphHash(group);
  setenv("QXDK_DEBUG_LAYER", "0,1", 1);
  EXPECT_EQ(ComputeGraphHash(group), plain);
  setenv("QXDK_DEBUG_LAYER", "4,9", 1);
  EXPECT_EQ(ComputeGraphHash(group), plain);
  unsetenv("QXDK_DEBUG_LAYER");
}

// Groups built alike on 16 threads at once (at other heap addresses) hash alike.
TEST(ComputeGraphHashTest, SameHashOnEveryThread) {
  const auto hash_of_new_group = [] {
    LgModel model(kMarchV31);
    AddAnalysisInst(model, 3, "a", {"x"}, {"t"});
    AddAnalysisInst(model, 4, "b", {"x"}, {"u"});
    AddAnalysisInst(model, 5, "c", {"t", "u"}, {"v"});
    UnpreparedGroup group(model, 0, 2);
    return ComputeGraphHash(group);
  };
  const uint64_t reference = hash_of_new_group();
  std::vector<uint64_t> hashes(16);
  std::vector<std::thread> threads;
  for (auto& hash : hashes) threads.emplace_back([&hash, &hash_of_new_group] { hash = hash_of_new_group(); });
  for (auto& thread : threads) thread.join();
  for (const uint64_t hash : hashes) EXPECT_EQ(hash, reference);
}

TEST(ComputeGraphHashTest, OutputCountsAreChecked) {
  LgModel model(kMarchV31);
  AddAnalysisInst(model, 3, "two", {"x"}, {"t", "u"});
  AddAnalysisInst(model, 3, "none", {"x"}, {});
  UnpreparedGroup two(model, 0, 0);
  UnpreparedGroup none(model, 1, 1);
  const ChildResult a = RunInChild([&] { ComputeGraphHash(two); });
  EXPECT_NE(a.output.find("internal error: Expected one output"), std::string::npos) << a.output;
  const ChildResult b = RunInChild([&] { ComputeGraphHash(none); });
  EXPECT_NE(b.output.find("internal error: Invalid output number."), std::string::npos) << b.output;
}

}  // namespace
}  // namespace qxdk
