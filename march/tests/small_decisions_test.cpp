// The small decisions: the order of layout combinations, the pad passes' height and width query,
// the check record of an Inst and the channel-maximum output count.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "inst/inst_check_record.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// Length is compared before content: {5} comes before {1, 2} although 5 is greater than 1.
// Combinations of equal length are decided by the first layout that differs.
TEST(LCCompareTest, FewerLayoutsFirstThenLayoutByLayout) {
  const LCCompare less;
  EXPECT_TRUE(less({5}, {1, 2}));
  EXPECT_FALSE(less({1, 2}, {5}));
  EXPECT_TRUE(less({1, 2}, {1, 3}));
  EXPECT_FALSE(less({1, 3}, {1, 2}));
  // Equal combinations must compare false, the empty one included. std::set needs a strict
  // ordering and treats two keys as equal when neither is less; a true here would break look-up
  // and duplicate detection.
  EXPECT_FALSE(less({}, {}));
  EXPECT_FALSE(less({1, 2}, {1, 2}));
  // Inserted out of order on purpose, so the expected sequence can come from the comparator alone.
  const std::set<std::vector<uint32_t>, LCCompare> combinations = {{1, 3}, {5}, {1, 2}, {7}};
  EXPECT_EQ(std::vector<std::vector<uint32_t>>(combinations.begin(), combinations.end()),
            (std::vector<std::vector<uint32_t>>{{5}, {7}, {1, 2}, {1, 3}}));
}

// A pad over an input whose dimension entries fold into `mapper`'s axes.
std::shared_ptr<PadInst> Pad(std::vector<int32_t> mapper, std::vector<uint32_t> before, std::vector<uint32_t> after) {
  auto in = Tensor::CreateFeature("in", ELEMENT_TYPE_INT8);
  in->SetDimVectorMapper(mapper);
  in->SetRealDimVector(std::vector<uint32_t>(mapper.size(), 4));
  auto pad = MakePadInst("pad", in, MakeFeature("out", {1, 8, 8, 8}));
  // Paddings are counted per dimension entry, not per axis: under the mapper {0, 1, 3} the third
  // value belongs to channels. Either vector may be empty, which the cases treat as no padding on
  // that side.
  pad->pad_before_ = std::move(before);
  pad->pad_after_ = std::move(after);
  return pad;
}

TEST(PadInstTest, IsPaddedOnHW) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
    bool want;
  };
  // The third case also pads the batch by one at the end, so neither N nor C may turn the answer
  // true. One nonzero value on H or W is enough, before or after.
  const Case kCases[] = {
      {"no paddings", {}, {}, false},
      {"zeros", {0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"channels only", {0, 0, 0, 3}, {1, 0, 0, 0}, false},
      {"top", {0, 1, 0, 0}, {}, true},
      {"right", {0, 0, 0, 0}, {0, 0, 2, 0}, true},
      {"bottom with no padding before", {}, {0, 1, 0, 0}, true},
  };
  for (const Case& c : kCases) EXPECT_EQ(Pad({0, 1, 2, 3}, c.before, c.after)->IsPaddedOnHW(), c.want) << c.name;
  // Without a W axis in the mapper the look-up of its entry fails.
  auto no_width = Pad({0, 1, 3}, {0, 1, 0}, {});
  // Axis 3 sits at entry 2 of {0, 1, 3}, and the absent axis 2 gives -1.
  EXPECT_EQ(FindIndexInInstIntList(*no_width, 3), 2);
  EXPECT_EQ(FindIndexInInstIntList(*no_width, 2), -1);
  // The query throws although H is padded by 1, so a padded H does not spare the look-up of W. A
  // mapper without W must not reach this query.
  EXPECT_THROW(no_width->IsPaddedOnHW(), std::out_of_range);
}

TEST(InstCheckInfoTest, SourceLayerSparsityAndSize) {
  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  // A clone records the Inst it was cloned from.
  auto original =
      std::make_shared<KindInst>(CHANNELSUM, std::vector<std::shared_ptr<Tensor>>{MakeFeature("a", {1, 1, 1, 8})},
                                 std::vector<std::shared_ptr<Tensor>>{MakeFeature("b", {1, 1, 1, 8})});
  original->name = "layer7";
  std::shared_ptr<Inst> clone = original->Clone();
  // Renamed so that the clone's own name cannot satisfy the check; the record has to lead back to
  // the original.
  clone->name = "layer7_clone";
  InstCheckRecord record;
  // Filled in before the call because the low part is derived from it: 0x12345 needs 17 bits, and
  // the low 16 are 0x2345.
  record.check_size = 0x12345;
  doraq->FillInstCheckInfo(*clone, &record);
  EXPECT_EQ(record.source_layer_name, "layer7");
  EXPECT_EQ(record.source_layer_id, static_cast<uint64_t>(original->id));
  EXPECT_EQ(record.check_size_low, 0x2345u);

  struct Case {
    const char* name;
    uint8_t compression;
    double sparsity;
    uint8_t want_flag;
    uint8_t want_sparse;
  };
  // The flag follows the compression setting. The sparse mark needs compression too, since 90
  // percent zeros without it give 0, and its threshold lies somewhere between 20 and 30 percent.
  const Case kCases[] = {
      {"plain", 0, 0.9, 0, 0},
      {"compressed at 20 percent zeros", 1, 0.2, 1, 0},
      {"compressed at 30 percent zeros", 1, 0.3, 1, 1},
  };
  for (const Case& c : kCases) {
    auto tensor = MakeFeature("t", {1, 1, 1, 8});
    tensor->attributes->compression_ratio_low = c.sparsity;
    auto load = MakeLoadInst("load", tensor);
    load->fake_compression = c.compression;
    InstCheckRecord r;
    doraq->FillInstCheckInfo(*load, &r);
    EXPECT_EQ(r.load_store_flag, c.want_flag) << c.name;
    EXPECT_EQ(r.sparse, c.want_sparse) << c.name;
    // An Inst that was not cloned is its own source layer.
    EXPECT_EQ(r.source_layer_name, "load") << c.name;
  }
  // The first generation fills nothing for a move of wider elements.
  auto move = MakeMoveTensorInst("move", MakeFeature("a", {1, 1, 1, 8}, ELEMENT_TYPE_INT16),
                                 MakeFeature("b", {1, 1, 1, 8}, ELEMENT_TYPE_INT16));
  InstCheckRecord untouched;
  // A nonzero size makes the skipped fill visible: had the record been filled, the low part would
  // read 7 instead of 0.
  untouched.check_size = 7;
  MakeMarchConfig(kMarchQ7)->FillInstCheckInfo(*move, &untouched);
  EXPECT_EQ(untouched.source_layer_name, "");
  EXPECT_EQ(untouched.check_size_low, 0u);
}

TEST(ChannelMaxTest, OutputsPerGroup) {
  // The first generation fills 8 bytes per group, whatever the result.
  struct Case {
    const char* name;
    uint32_t output_type;
    uint32_t want;
  };
  // The count is 8 divided by the element size of the output: 8 / 2 = 4 for int16 and 8 / 8 = 1
  // for int64. The output's channel extent of 2 plays no part.
  const Case kCases[] = {
      {"int8", ELEMENT_TYPE_INT8, 8},
      {"int16", ELEMENT_TYPE_INT16, 4},
      {"int32", ELEMENT_TYPE_INT32, 2},
      {"int64", ELEMENT_TYPE_INT64, 1},
  };
  for (uint32_t code : {kMarchQ7, kMarchQ7A}) {
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(code);
    for (const Case& c : kCases) {
      ChannelMaxInst first("cm", MakeFeature("in", {1, 1, 1, 8}), MakeFeature("out", {1, 1, 1, 2}, c.output_type));
      first.return_choice = ChannelMaxInst::INDEX_AND_VALUE;
      EXPECT_EQ(march->GetChannelMaxOutputsPerGroup(first), c.want) << MarchDisplayName(code) << ": " << c.name;
    }
  }

  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  ChannelMaxInst channel_max("cm", MakeFeature("in", {1, 1, 1, 8}), MakeFeature("out", {1, 1, 1, 2}));
  channel_max.return_choice = ChannelMaxInst::INDEX_AND_VALUE;
  EXPECT_EQ(doraq->GetChannelMaxOutputsPerGroup(channel_max), 2u);
  // The same Inst is asked again with another choice. The second generation counts what is
  // returned, two for index and value and one for the index alone, where the first counts bytes.
  channel_max.return_choice = ChannelMaxInst::INDEX_ONLY;
  EXPECT_EQ(doraq->GetChannelMaxOutputsPerGroup(channel_max), 1u);
}

}  // namespace
}  // namespace qxdk
