// The pass catalogue: every row's factory gives its texts, the row counts by owner, and the texts
// whose spelling logs and reports depend on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "pass/lists/make_pass.h"

namespace qxdk::pass {
namespace {

TEST(PassCatalogueTest, EveryFactoryGivesItsRowsTexts) {
  std::map<PassOwner, int> per_owner;
  std::set<std::string> class_names;
  for (uint32_t i = 0; i < kPassCount; ++i) {
    const auto id = static_cast<PassId>(i);
    const PassRow& row = GetPassRow(id);
    const std::shared_ptr<Pass> pass = MakePass(id, true);
    ASSERT_NE(pass, nullptr) << row.class_name;
    EXPECT_EQ(pass->GetName(), row.name) << row.class_name;
    EXPECT_EQ(pass->GetDescription(), row.description) << row.class_name;
    EXPECT_FALSE(pass->GetDescription().empty()) << row.class_name;
    EXPECT_TRUE(class_names.insert(row.class_name).second) << row.class_name << " appears twice";
    ++per_owner[row.owner];
  }
  EXPECT_EQ(kPassCount, 118u);
  EXPECT_EQ(per_owner[PassOwner::GRAPH], 40);
  EXPECT_EQ(per_owner[PassOwner::LOWERING_BC], 24);
  EXPECT_EQ(per_owner[PassOwner::LOWERING_D], 7);
  EXPECT_EQ(per_owner[PassOwner::OPTIMIZATION], 16);
  EXPECT_EQ(per_owner[PassOwner::VIEW_TRANSPOSE], 31);
}

TEST(PassCatalogueTest, TextsThatDifferFromTheClass) {
  struct Case {
    PassId id;
    const char* name;
    const char* description;  // null: not checked here
  };
  const Case kCases[] = {
      {PassId::kMergeTransposeAndChangeView, "PassPreprocessTranspose ", "merge transpose and changeview for v31"},
      {PassId::kPassPreprocessTranspose, "PassPreprocessTranspose ", "preprocess for v31 transpose layer"},
      {PassId::kPassFuseReshapeAndTransposeToAReshape, "PassFuseReshapeAndTransposeToAReshape ", nullptr},
      {PassId::kPassRemoveUselessTransposeInst, "PassRemoveUselessTransposeInst ",
       "Remove useless transpose instruction"},
      {PassId::kPassAdjustChangviewTransposeOrder, "PassAdjustChangviewTransposeOrderPattern", nullptr},
      {PassId::kPassCanonicalizeConcatSplitInst, "PassCanonicalizeConcatInst", "Canonicalize Concat instruction"},
      {PassId::kPassMergeDepthTransposeInst, "PassMergeDeothTransposeInst",
       "Merge depth continuous transpose and continuous reshape instruction."},
      {PassId::kPassMergeBreadthTransposeInst, "PassMergeBreadthTransposeInst",
       "Merge depth continuous transpose and continuous reshape instruction."},
      {PassId::kPassSetInputSource, "PassSetInputIndexAndSource", nullptr},
      {PassId::kPassSetRoiAlignLineQuantization, "PassSetRoiALignLineQuantization", nullptr},
      {PassId::kPassCheckRealDimVectorMapper, "PassCheckRealDimVectorMapper", " "},
      {PassId::kPassLegalizeRollInst, "PassLegalizeRollInst", "PassLegalizeRollInst"},
      {PassId::kPassLegalizeTransposeInst, "PassLegalizeTransposeInst", "PassLegalizeTransposeInst"},
      {PassId::kPassMergeSliceToBeforeLayer, "PassMergeSliceToBeforeLayer",
       "If an output of Conv/Roiresize is only used by a Slice, depending on some situationsmerge this Slice to "
       "Conv/Roiresize"},
  };
  for (const Case& c : kCases) {
    const std::shared_ptr<Pass> pass = MakePass(c.id);
    EXPECT_EQ(pass->GetName(), c.name) << GetPassRow(c.id).class_name;
    if (c.description != nullptr) {
      EXPECT_EQ(pass->GetDescription(), c.description) << GetPassRow(c.id).class_name;
    }
  }
}

TEST(PassCatalogueTest, CorrelationDescriptionIsItsDiagram) {
  const std::string text = MakePass(PassId::kPassPreProcessCorrelation)->GetDescription();
  EXPECT_EQ(text.rfind("For Z9:\n  We use elementwise mul", 0), 0u);
  EXPECT_NE(text.find("  |    F1,F2     |     F1,F2\n  |(correlation) | (correlation') <- BUF0,BUF1,...\n"),
            std::string::npos);
  const std::string tail = "\n\n  F0,F1,F2 element type is int8, F0' element type is int16\n";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(PassCatalogueTest, ConstructorFlagReachesTheBoolClasses) {
  for (bool flag : {true, false}) {
    for (PassId id : {PassId::kPassMergeBreadthTransposeInst, PassId::kPassMergeDepthTransposeInst,
                      PassId::kPassChangeElementTypeAndEndianness}) {
      EXPECT_EQ(GetPassRow(id).constructor, PassConstructor::BOOL) << GetPassRow(id).class_name;
    }
    EXPECT_EQ(
        std::static_pointer_cast<PassMergeDepthTransposeInst>(MakePass(PassId::kPassMergeDepthTransposeInst, flag))
            ->flag(),
        flag);
  }
}

// Every pass of the catalogue has its Run; a row left pending would stop the compile there.
TEST(PassCatalogueTest, EveryRunIsBuilt) {
  std::vector<std::string> pending;
  for (uint32_t id = 0; id < kPassCount; ++id) {
    const PassRow& row = GetPassRow(static_cast<PassId>(id));
    if (!row.run_built) pending.push_back(row.class_name);
  }
  EXPECT_EQ(pending, std::vector<std::string>{});
}

}  // namespace
}  // namespace qxdk::pass
