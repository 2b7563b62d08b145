// The flags of a layer group and the statuses they give, the instruction predicates they read, and
// the first generation's preparation: linked tensors, scratch buffers, region overruns and the
// tensors held consecutively.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using testing::UnpreparedGroup;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Builds short instruction sequences, lets a layer group compute its flag bytes over a range of
// them, and compares flags, status and prepared fields with exact values. The early tests use
// UnpreparedGroup, where the test itself calls ComputeFlags or Prepare and can preset the flag
// bytes. The Q7 tests take a finished group from the model, deliberately one that the gate
// rejects, and look at what preparation still filled in. Model and group share the instruction and
// tensor objects, so a test can change one after the group exists and call a step again.
const char kEmptyInternalError[] = "internal error: \nPlease contact QXDK team";

// An instruction that also answers whether the march runs it as told.
class QueryInst : public testing::AnalysisInst {
 public:
  using AnalysisInst::AnalysisInst;
  bool IsSupportedByMarch(const MarchConfig&) const override { return supported; }
  // True by default, so a test clears it just on the instruction that the march should refuse.
  bool supported = true;
};

// A resize whose input region is given by the test (the march lists its output when the region
// runs past the input's last column).
class FixedRegionResize : public testing::TestInst {
 public:
  FixedRegionResize(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out, const Roi& input_region)
      : TestInst(ROI_RESIZE, "resize", {std::move(in)}, {std::move(out)}), input_region_(input_region) {}
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& outputs, const RoiInferOptions&) const override {
    // The input's region comes first and the output's own region last. The fixed region ignores
    // the requested output, which lets a test place an overrun exactly.
    return {input_region_, outputs.at(0)};
  }

 private:
  Roi input_region_;
};

// The shape is flat, so the byte size is the element count times the element size: 8 int32
// elements take 32 bytes, and 163840 int8 elements take 163840 bytes.
std::shared_ptr<Tensor> Constant(const std::string& name, int32_t kind, uint32_t elements, uint32_t element_type) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, elements});
  return t;
}

// The shared model with the instruction classes the flags look into.
struct FlagsModel : testing::LgModel {
  explicit FlagsModel(uint32_t code = kMarchQ7A) : LgModel(code) {}

  // Appends the convolution as well as returning it, so each call takes the next index in the
  // ranges given to FlagsOf. An empty `sumin` means no such input; a name makes it one more
  // feature of the model.
  std::shared_ptr<ConvInst> Conv(const std::string& in, const std::string& out, const HwPair<uint32_t>& kernel,
                                 const HwPair<uint32_t>& stride, std::shared_ptr<Tensor> weight = nullptr,
                                 std::shared_ptr<Tensor> bias = nullptr, const std::string& sumin = "") {
    // The two factors of 8 match the 8 channels of default features on either side. A 3x3 kernel
    // gives 8 * 3 * 3 * 8 = 576 elements.
    if (weight == nullptr)
      weight = Constant(out + "_w", kTensorWeight, 8 * kernel[0] * kernel[1] * 8, ELEMENT_TYPE_INT8);
    if (bias == nullptr) bias = Constant(out + "_b", kTensorBias, 8, ELEMENT_TYPE_INT32);
    auto conv = MakeConvInst("conv_" + out, Feature(in), std::move(weight), std::move(bias),
                             sumin.empty() ? nullptr : Feature(sumin), Feature(out), kernel, {0, 0}, stride, 1);
    Append(conv);
    return conv;
  }
  // Inputs: the features, then those of `trailing`; outputs: `out`.
  std::shared_ptr<DetectionPostProcessInst> Dpp(const std::vector<std::string>& inputs, const std::string& out,
                                                bool image_size_fixed = false) {
    Tensors ins;
    for (const std::string& n : inputs) ins.push_back(Feature(n));
    DetectionPostProcessAttr attr;
    // This attribute has to be set before construction because it is passed to the constructor.
    // The tests set flag_a, flag_c and flag_d later, through the returned pointer, which is the
    // same object the model holds.
    attr.image_size_fixed = image_size_fixed ? 1 : 0;
    auto dpp = std::make_shared<DetectionPostProcessInst>("dpp_" + out, std::move(ins), Tensors{Feature(out)}, attr);
    Append(dpp);
    return dpp;
  }
  std::shared_ptr<QueryInst> Query(int32_t type, const std::string& in, const std::string& out) {
    auto inst = std::make_shared<QueryInst>(type, "q_" + out, Tensors{Feature(in)}, Tensors{Feature(out)});
    Append(inst);
    return inst;
  }
  std::shared_ptr<testing::TestInst> View(const std::string& in, const std::string& out) {
    auto view = Add(CONCAT_SPLIT, "view_" + out, {in}, {out});
    // The type alone does not make a view; this mode does. It is set after Add, which is early
    // enough because groups are built later.
    view->view_mode = true;
    return view;
  }
};

struct FlagBytes {
  uint8_t flags;
  uint8_t flags2;
  LayerGroup::status_t status;
};

// Each call builds a new group, so bits from one range cannot leak into the next. ComputeFlags
// gets the whole instruction list and not just the range, since one bit depends on instructions
// before the group. The status is read last because it is derived from the flags just computed.
FlagBytes FlagsOf(const testing::LgModel& model, uint32_t first, uint32_t last) {
  UnpreparedGroup group(model, first, last);
  group.ComputeFlags(model.insts);
  return {group.flags_, group.flags2_, group.GetPrepareStatus()};
}

// Every instruction supported and no view change.
constexpr uint8_t kPlainFlags2 = kLgFlag2AllSupported | kLgFlag2NoChangeView;

TEST(ComputeFlagsTest, ViewsAloneMakeADdrLayerAndMixedWithOthersAreRejected) {
  FlagsModel model;
  model.View("a", "b");
  model.View("b", "c");
  model.Add(ELEMENTWISE, "add", {"c"}, {"d"});
  const FlagBytes views = FlagsOf(model, 0, 1);
  EXPECT_EQ(views.flags, kLgFlagDdrLayer);
  EXPECT_EQ(views.flags2, kPlainFlags2);
  EXPECT_EQ(views.status, LayerGroup::SUCCESS);
  // Extending the range by one elementwise instruction adds the mixed bit and leaves the DDR-layer
  // bit set. The status therefore has to come from the mixed bit, as the DDR-layer bit alone gave
  // SUCCESS above.
  const FlagBytes mixed = FlagsOf(model, 0, 2);
  EXPECT_EQ(mixed.flags, kLgFlagDdrLayer | kLgFlagMixedConcatSplit);
  EXPECT_EQ(mixed.status, LayerGroup::MIXED_CONCAT_SPLIT);
}

TEST(ComputeFlagsTest, ASecondFilterIsRejected) {
  FlagsModel model;
  model.Add(FILTER, "filter1", {"a"}, {"b"});
  model.Add(FILTER, "filter2", {"b"}, {"c"});
  const FlagBytes one = FlagsOf(model, 0, 0);
  // A single filter is acceptable and just makes the group not splittable. The second one leaves
  // this byte as it is and shows up in the other byte, which is where the rejection comes from.
  EXPECT_EQ(one.flags, kLgFlagNotSplittable);
  EXPECT_EQ(one.flags2, kPlainFlags2);
  EXPECT_EQ(one.status, LayerGroup::SUCCESS);
  const FlagBytes two = FlagsOf(model, 0, 1);
  EXPECT_EQ(two.flags, kLgFlagNotSplittable);
  EXPECT_EQ(two.flags2, kPlainFlags2 | kLgFlag2MultipleFilter);
  EXPECT_EQ(two.status, LayerGroup::MULTIPLE_FILTER);
}

TEST(ComputeFlagsTest, AViewChangeBesideOverlappingWindowsIsRejected) {
  struct Case {
    const char* name;
    int32_t changer;  // CHANGE_VIEW, or the mode of a RESHAPE
    HwPair<uint32_t> kernel;
    HwPair<uint32_t> stride;
    uint8_t want_flags;
    uint8_t want_flags2;
    LayerGroup::status_t want_status;
  };
  // Negative, so it cannot be confused with the reshape modes 10, 11 and 12 that share the field.
  constexpr int32_t kChangeView = -1;
  constexpr uint8_t kChanged = kLgFlag2AllSupported;
  // A view change is rejected when the convolution's windows overlap: 3x3 with stride 1 or 2
  // shares elements between neighbours, while 2x2 with stride 2 and 1x1 with stride 1 do not.
  // Every view change drops the no-change bit, even in an accepted group. Mode 10 counts as no
  // change, so the same overlapping 3x3 convolution passes there.
  const Case kCases[] = {
      {"change view, 3x3 stride 1",
       kChangeView,
       {3, 3},
       {1, 1},
       kLgFlagChangesView | kLgFlagMixedChangeView,
       kChanged,
       LayerGroup::MIXED_CHANGEVIEW},
      {"change view, 2x2 stride 2", kChangeView, {2, 2}, {2, 2}, kLgFlagChangesView, kChanged, LayerGroup::SUCCESS},
      {"change view, 1x1 stride 1", kChangeView, {1, 1}, {1, 1}, kLgFlagChangesView, kChanged, LayerGroup::SUCCESS},
      {"reshape mode 11, 3x3 stride 1",
       11,
       {3, 3},
       {1, 1},
       kLgFlagChangesView | kLgFlagMixedChangeView,
       kChanged,
       LayerGroup::MIXED_CHANGEVIEW},
      {"reshape mode 12, 3x3 stride 2",
       12,
       {3, 3},
       {2, 2},
       kLgFlagChangesView | kLgFlagMixedChangeView,
       kChanged,
       LayerGroup::MIXED_CHANGEVIEW},
      {"reshape mode 10 changes no view", 10, {3, 3}, {1, 1}, 0, kPlainFlags2, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    FlagsModel model;
    if (c.changer == kChangeView) {
      model.Add(CHANGE_VIEW, "change", {"a"}, {"b"});
    } else {
      auto reshape = MakeReshapeInst("reshape", model.Feature("a"), model.Feature("b"));
      // The mode is a field of the reshape class, so this case needs a real reshape and not the
      // generic instruction that Add makes.
      reshape->reshape_mode_ = c.changer;
      model.Append(reshape);
    }
    model.Conv("b", "c", c.kernel, c.stride);
    const FlagBytes got = FlagsOf(model, 0, 1);
    EXPECT_EQ(got.flags, c.want_flags) << c.name;
    EXPECT_EQ(got.flags2, c.want_flags2) << c.name;
    EXPECT_EQ(got.status, c.want_status) << c.name;
  }
}

TEST(ComputeFlagsTest, ConstantsReachingTheSramNeedFourConvolutions) {
  struct Case {
    const char* name;
    uint32_t convs;
    uint32_t weight_bytes;  // one weight shared by every convolution: counted once per use
    bool bias_needs_sram;   // the first convolution's 4-byte bias
    bool want;
  };
  // The limit is inclusive: 4 * 163840 = 655360 is exactly the SRAM size and is too large, while 4
  // * 163839 = 655356 is 4 bytes short. One int32 bias supplies those 4 bytes. Three weights of
  // 2^30 bytes far exceed the SRAM and still pass, as there are fewer than four convolutions. Four
  // of them sum to 2^32, which would wrap to 0 in a 32-bit total and go unnoticed.
  const Case kCases[] = {
      {"four convolutions reach the SRAM size", 4, 163840, false, true},
      {"four convolutions one word short", 4, 163839, false, false},
      {"a bias that needs SRAM makes up the word", 4, 163839, true, true},
      {"three convolutions never", 3, 1u << 30, true, false},
      {"a sum past 32 bits", 4, 1u << 30, false, true},
  };
  for (const Case& c : kCases) {
    FlagsModel model(kMarchQ7);
    // The byte counts in the table are worked out from this size, so the test stops here if the
    // march reports another one.
    ASSERT_EQ(model.march->GetSramByteSize(), 655360u);
    auto weight = Constant("w", kTensorWeight, c.weight_bytes, ELEMENT_TYPE_INT8);
    for (uint32_t i = 0; i < c.convs; ++i) {
      auto bias = Constant("b" + std::to_string(i), kTensorBias, 1, ELEMENT_TYPE_INT32);
      bias->attributes->is_sram_needed = i == 0 && c.bias_needs_sram;
      // Large features count nothing: only constants do.
      model.Feature("f" + std::to_string(i + 1), {1, 256, 256, 64});
      model.Conv("f" + std::to_string(i), "f" + std::to_string(i + 1), {1, 1}, {1, 1}, weight, bias);
    }
    const FlagBytes got = FlagsOf(model, 0, c.convs - 1);
    EXPECT_EQ((got.flags2 & kLgFlag2TooLargeConstants) != 0, c.want) << c.name;
    EXPECT_EQ(got.status, c.want ? LayerGroup::TOO_LARGE_CONSTANTS : LayerGroup::SUCCESS) << c.name;
  }
}

TEST(ComputeFlagsTest, TheLastDetectionPostProcessBeforeTheGroupDecidesItsBit) {
  struct Case {
    const char* name;
    uint8_t first_flag_c;
    uint8_t second_flag_c;
    uint32_t group_first;
    bool want;
  };
  // A nonzero flag_c stands for a finished result. With the group starting at 1, the first
  // instruction decides and the second lies inside the group. Starting at 2 puts both before it,
  // and the nearer one wins: flags 0 then 1 give false, 1 then 0 give true.
  const Case kCases[] = {
      {"one before, its result finished", 1, 0, 1, false},
      {"one before, its result unfinished", 0, 1, 1, true},
      {"two before, the later finished", 0, 1, 2, false},
      {"two before, the later unfinished", 1, 0, 2, true},
  };
  for (const Case& c : kCases) {
    FlagsModel model;
    model.Dpp({"f", "t1", "t2", "t3", "t4"}, "d1")->flag_c = c.first_flag_c;
    model.Dpp({"f", "t1", "t2", "t3", "t4"}, "d2")->flag_c = c.second_flag_c;
    model.Add(ELEMENTWISE, "add", {"d2"}, {"e"});
    const FlagBytes got = FlagsOf(model, c.group_first, 2);
    EXPECT_EQ((got.flags & kLgFlagDetectionPostProcess) != 0, c.want) << c.name;
    // A group from 1 contains the second post-process, so the holds bit is set there whatever
    // flag_c says. The two bits are independent of each other.
    EXPECT_EQ((got.flags & kLgFlagHoldsDetectionPostProcess) != 0, c.group_first == 1) << c.name;
  }

  // Without one before the group the bit keeps its value.
  FlagsModel model;
  model.Add(ELEMENTWISE, "add", {"a"}, {"b"});
  model.Dpp({"f", "t1", "t2", "t3", "t4"}, "d")->flag_c = 1;
  UnpreparedGroup group(model, 0, 0);
  // The bit is preset because the one post-process comes after the group. Its flag_c of 1 would
  // clear the bit if the search looked past the group's start in the wrong direction.
  group.flags_ = kLgFlagDetectionPostProcess;
  group.ComputeFlags(model.insts);
  EXPECT_EQ(group.flags_, kLgFlagDetectionPostProcess);
}

TEST(ComputeFlagsTest, GlobalPoolingSupportAndTheBitsItClears) {
  FlagsModel model;
  model.Query(POOLING, "a", "b")->global_pooling = true;
  auto viewing_pool = model.Query(CONCAT_SPLIT, "b", "c");
  viewing_pool->global_pooling = true;
  viewing_pool->view_mode = true;
  model.Query(ELEMENTWISE, "c", "d")->supported = false;

  EXPECT_EQ(FlagsOf(model, 0, 0).flags, kLgFlagGlobalPooling);
  EXPECT_EQ(FlagsOf(model, 1, 1).flags, kLgFlagDdrLayer) << "a view is a view before it is a global pooling";
  EXPECT_EQ(FlagsOf(model, 2, 2).flags2, kLgFlag2NoChangeView) << "one instruction the march cannot run";

  UnpreparedGroup group(model, 0, 0);
  // Starting from all ones tells the bits ComputeFlags writes from those it leaves alone. The
  // multiple-filter bit survives although this group has no filter, so callers must start from a
  // clean byte to get a meaningful value.
  group.flags2_ = 0xFF;
  group.ComputeFlags(model.insts);
  EXPECT_EQ(group.flags2_, 0xFF & ~(kLgFlag2TooLargeConstants | kLgFlag2Cleared | kLgFlag2BroadcastEligible))
      << "the filter and kept-input bits are not this group's to clear";

  UnpreparedGroup empty(model, 0, 0);
  // A range is inclusive and cannot be empty, so the group is built with one instruction and
  // emptied afterwards. With nothing to look at, the low four bits of the first byte are cleared
  // and the high four keep their preset value.
  empty.insts_.clear();
  empty.flags_ = 0xFF;
  empty.flags2_ = 0xFF;
  empty.ComputeFlags(model.insts);
  EXPECT_EQ(empty.flags_, 0xF0);
  EXPECT_EQ(empty.flags2_, 0xFF & ~(kLgFlag2TooLargeConstants | kLgFlag2Cleared | kLgFlag2BroadcastEligible));
}

TEST(GetPrepareStatusTest, TheFirstReasonWins) {
  struct Case {
    uint8_t flags;
    uint8_t flags2;
    LayerGroup::status_t want;
  };
  // The rows drop one reason at a time, which fixes the order: mixed views, several filters, too
  // large constants, view change. The last row sets every bit except 0x0C in the first byte and
  // 0x05 in the second, showing that none of the bits set there is a reason for rejection.
  const Case kCases[] = {
      {kLgFlagMixedConcatSplit | kLgFlagMixedChangeView, kLgFlag2MultipleFilter | kLgFlag2TooLargeConstants,
       LayerGroup::MIXED_CONCAT_SPLIT},
      {kLgFlagMixedChangeView, kLgFlag2MultipleFilter | kLgFlag2TooLargeConstants, LayerGroup::MULTIPLE_FILTER},
      {kLgFlagMixedChangeView, kLgFlag2TooLargeConstants, LayerGroup::TOO_LARGE_CONSTANTS},
      {kLgFlagMixedChangeView, 0, LayerGroup::MIXED_CHANGEVIEW},
      {0xF3, 0xFA, LayerGroup::SUCCESS},
  };
  FlagsModel model;
  model.Add(ELEMENTWISE, "add", {"a"}, {"b"});
  UnpreparedGroup group(model, 0, 0);
  for (const Case& c : kCases) {
    group.flags_ = c.flags;
    group.flags2_ = c.flags2;
    EXPECT_EQ(group.GetPrepareStatus(), c.want) << int{c.flags} << " " << int{c.flags2};
  }
}

TEST(PrepareTest, AGroupFailingTheGateKeepsItsFlagsAndSkipsTheAnalysis) {
  FlagsModel model;
  model.View("a", "b");
  model.Add(ELEMENTWISE, "add", {"b"}, {"c"});
  model.Add(FILTER, "filter1", {"c"}, {"d"});
  model.Add(FILTER, "filter2", {"d"}, {"e"});
  // The two ranges fail for different reasons, and in both the tensor lists must stay empty. The
  // accepted group below is the counterpart: it shows that the lists do get filled once the gate
  // passes.
  for (const auto& [first, last, want] :
       {std::tuple{0u, 1u, LayerGroup::MIXED_CONCAT_SPLIT}, std::tuple{2u, 3u, LayerGroup::MULTIPLE_FILTER}}) {
    UnpreparedGroup group(model, first, last);
    group.Prepare(model.insts);
    EXPECT_EQ(group.GetPrepareStatus(), want);
    EXPECT_TRUE(group.tensors_.empty());
    EXPECT_TRUE(group.output_tensors_.empty());
  }

  testing::LgModel passing(kMarchV31);
  testing::AddAnalysisInst(passing, ELEMENTWISE, "add", {"a"}, {"b"});
  UnpreparedGroup group(passing, 0, 0);
  group.Prepare(passing.insts);
  EXPECT_EQ(group.GetPrepareStatus(), LayerGroup::SUCCESS);
  EXPECT_EQ(testing::Names(group.tensors_), (std::vector<std::string>{"a", "b"})) << "an acceptable group is analysed";
}

// Types in neither set are expected to answer false, so a new instruction type with disjoint
// windows must be added to the first set, and one that must not get here to the second. CONV is
// skipped because its answer needs a real convolution and has its own test.
TEST(HasDisjointWindowsTest, EveryInstructionTypeHasItsAnswer) {
  const std::set<int32_t> kDisjoint = {QUANTI_INPUT,
                                       REORDER,
                                       FOLD,
                                       ELEMENTWISE,
                                       CHANNEL_MAX,
                                       ELEMENT_TYPE_CONVERSION,
                                       CONCAT_SPLIT,
                                       CONCAT_YUV,
                                       SPLIT_YUV,
                                       MOVE_TENSOR,
                                       BROADCAST,
                                       CHANGE_VIEW,
                                       CHANNELSUM,
                                       SLICE_FILL,
                                       LUT,
                                       RESHAPE,
                                       COMPOSITE,
                                       PAD_TENSOR,
                                       SET_CONSTANT,
                                       CPU_COPY_FILL,
                                       SCALE_RELU,
                                       RELU_X,
                                       SHUFFLE,
                                       CONVERT_ENDIAN,
                                       SPLIT_CHANNEL_MAX,
                                       CHANNEL_MAX_POST_PROCESS,
                                       CONVERT_BETWEEN_INT8_AND_UINT8,
                                       STEPWISE_FIT,
                                       MIN_MAX,
                                       RESCALE,
                                       MATRIX_MULTIPLY,
                                       TILE,
                                       TRANSPOSE,
                                       CROP,
                                       SPACE_TO_BATCH,
                                       BATCH_TO_SPACE};
  const std::set<int32_t> kInvalid = {ROLL, GATHER, CLAMP, RLE, ONNX_GATHER, GATHER_ELEMENTS, TOP_K};
  auto a = testing::MakeFeature("a");
  auto b = testing::MakeFeature("b");
  for (int32_t type = 0; type < INST_TYPE_NUM; ++type) {
    if (type == CONV || kInvalid.count(type) != 0) continue;
    auto inst = testing::MakeTestInst(type, "inst", {a}, {b});
    EXPECT_EQ(HasDisjointWindows(*inst), kDisjoint.count(type) != 0) << GetInstTypeName(type);
  }
  for (int32_t type : kInvalid) {
    auto inst = testing::MakeTestInst(type, "inst", {a}, {b});
    EXPECT_DEATH(HasDisjointWindows(*inst), "unreachable code: .*invalid inst type\\.") << GetInstTypeName(type);
  }
}

TEST(HasDisjointWindowsTest, AConvolutionByItsKernelAndStride) {
  struct Case {
    HwPair<uint32_t> kernel;
    HwPair<uint32_t> stride;
    bool want;
  };
  // Windows are disjoint when the kernel does not exceed the stride on both axes. The pair 1x3
  // with stride 1x2 fails on the second axis alone, since windows 3 wide moved by 2 share one
  // element.
  const Case kCases[] = {
      {{1, 1}, {1, 1}, true},  {{3, 3}, {1, 1}, false}, {{2, 2}, {2, 2}, true},
      {{3, 3}, {2, 2}, false}, {{3, 1}, {3, 1}, true},  {{1, 3}, {1, 2}, false},
  };
  FlagsModel model;
  for (const Case& c : kCases) {
    auto conv = model.Conv("a", "b", c.kernel, c.stride);
    EXPECT_EQ(HasDisjointWindows(*conv), c.want)
        << c.kernel[0] << "x" << c.kernel[1] << " stride " << c.stride[0] << "x" << c.stride[1];
  }
  // The type says CONV but the object is of no convolution class, so there is no kernel or stride
  // to read and the call must abort instead of guessing.
  auto not_a_stencil = testing::MakeTestInst(CONV, "conv", {model.Feature("a")}, {model.Feature("b")});
  EXPECT_DEATH(HasDisjointWindows(*not_a_stencil), kEmptyInternalError);
}

TEST(GetDppSelectedOutputTest, TheFirstInputAfterTheFeatures) {
  struct Case {
    const char* name;
    uint8_t flag_d;
    bool image_size_fixed;
    std::vector<std::string> inputs;
  };
  // The selected output sits just before the tables, so its index depends on how many there are.
  // With six inputs, one table puts it at index 4, two at 3 and three at 2. A nonzero flag_d gives
  // one table; otherwise a fixed image size gives two, and neither gives three.
  const Case kCases[] = {
      {"one encoded table", 1, false, {"f0", "f1", "f2", "f3", "selected", "t0"}},
      {"two tables", 0, true, {"f0", "f1", "f2", "selected", "t0", "t1"}},
      {"three tables", 0, false, {"f0", "f1", "selected", "t0", "t1", "t2"}},
  };
  for (const Case& c : kCases) {
    FlagsModel model;
    auto dpp = model.Dpp(c.inputs, "out", c.image_size_fixed);
    dpp->flag_a = 0;
    dpp->flag_d = c.flag_d;
    EXPECT_EQ(GetDppSelectedOutput(*dpp), model.Feature("selected")) << c.name;
    EXPECT_EQ(dpp->inputs.at(dpp->GetFeatureInputs().size()), model.Feature("selected"))
        << c.name << ": the first input the features leave out";
  }

  FlagsModel model;
  // Two inputs are too few for the selected output and two tables, so the lookup must throw. With
  // flag_a set there is no selected output to ask for, and the call aborts before any lookup
  // matters.
  auto dpp = model.Dpp({"t0", "t1"}, "out", true);
  dpp->flag_a = 0;
  EXPECT_THROW(GetDppSelectedOutput(*dpp), std::out_of_range);
  dpp->flag_a = 1;
  EXPECT_DEATH(GetDppSelectedOutput(*dpp), kEmptyInternalError);
}

// ---- The first generation's preparation, on groups the gate rejects (no tensor analysis) ----

// A model that starts with two filters, so that any group of it from 0 fails the gate.
struct RejectedQ7Model : FlagsModel {
  // The filters take indices 0 and 1 in the constructor, ahead of whatever a test adds, so the
  // group from 0 made by All holds both. A range starting at 2 would miss them and could pass the
  // gate.
  explicit RejectedQ7Model(uint32_t code = kMarchQ7A) : FlagsModel(code) {
    Add(FILTER, "filter1", {"x"}, {"y"});
    Add(FILTER, "filter2", {"y"}, {"z"});
  }
  std::shared_ptr<Q7LayerGroup> All() const {
    auto group = std::dynamic_pointer_cast<Q7LayerGroup>(Group(0, static_cast<uint32_t>(insts.size() - 1)));
    EXPECT_NE(group, nullptr);
    EXPECT_EQ(group->GetPrepareStatus(), LayerGroup::MULTIPLE_FILTER);
    EXPECT_TRUE(group->tensors_.empty());
    return group;
  }
};

TEST(Q7PrepareTest, TheMarchFactsComeEvenWithoutTheAnalysis) {
  RejectedQ7Model model;
  model.Feature("s", {1, 8, 8, 8});
  auto conv = model.Conv("a", "b", {1, 1}, {1, 1}, nullptr, nullptr, "s");
  model.Add(CHANNEL_MAX, "cm", {"b"}, {"m"});
  auto group = model.All();
  ASSERT_EQ(group->linked_tensor_sets_.size(), 1u);
  // The convolution's `sumin` tensor and its output form one linked set. The input `a` and the
  // constants stay out of it.
  EXPECT_EQ(group->linked_tensor_sets_[0], (LgTensorSet{model.Feature("s").get(), model.Feature("b").get()}));
  const Tensor* m = model.Feature("m").get();
  ASSERT_EQ(group->scratch_buffers_.size(), 1u);
  EXPECT_EQ(group->scratch_buffers_.at(m), (std::pair<uint32_t, uint32_t>{144, 16}));
  // The channel-max output appears twice: as the key of its scratch buffer and as a fixed tensor.
  EXPECT_EQ(group->fixed_tensors_, LgTensorSet{m});
  EXPECT_TRUE(group->roi_overrun_.empty()) << "only the first velna overruns";
}

TEST(Q7PrepareTest, ARegionOverrunSpreadsOverItsInPlaceGroup) {
  RejectedQ7Model model(kMarchQ7);
  auto in = model.Feature("in", {1, 16, 32, 8});
  auto out = model.Feature("out", {1, 8, 16, 8});
  // Reads columns 1 to 32 of a 32-column input: one past its end.
  model.Append(std::make_shared<FixedRegionResize>(in, out, Roi({0, 0, 1, 0}, {1, 16, 32, 8})));
  // The same overrun a second time: the entry for `out` must stay 1, so overruns of one tensor are
  // not added up. Each is start 1 plus width 32, which is 33 against 32 columns.
  model.Append(std::make_shared<FixedRegionResize>(in, out, Roi({0, 0, 1, 0}, {1, 16, 32, 8})));
  auto group = model.All();
  EXPECT_EQ(group->roi_overrun_, (std::map<const Tensor*, uint32_t, TensorIdGreater>{{out.get(), 1}}));

  // With `out` in an in-place group the largest overrun of the group reaches every member.
  const Tensor* before = model.Feature("before").get();
  const Tensor* after = model.Feature("after").get();
  group->in_place_groups_ = {{model.Feature("x").get()}, {before, out.get(), after}};
  // Prepare keeps these preset fields on a rejected group. It finds 1 for `out` again, takes the
  // larger 3 from `after`, and writes 3 to all three members. The in-place group of `x` has no
  // overrun and gets no entry.
  group->roi_overrun_ = {{after, 3}};
  group->Prepare(model.insts);
  EXPECT_EQ(group->roi_overrun_,
            (std::map<const Tensor*, uint32_t, TensorIdGreater>{{before, 3}, {out.get(), 3}, {after, 3}}));
}

TEST(MarkTensorFieldsTest, TheTensorsHeldConsecutively) {
  RejectedQ7Model model;
  // Stored under its name before Add, because Feature would otherwise create an int8 tensor there
  // and nothing would mark it.
  model.tensors["wide"] = testing::MakeFeature("wide", {1, 8, 8, 8}, ELEMENT_TYPE_INT32);
  model.Add(ELEMENTWISE, "add", {"wide", "a"}, {"b"});
  model.Add(CHANNEL_MAX, "cm", {"b"}, {"m"});
  model.Add(SPLIT_CHANNEL_MAX, "scm", {"p", "m"}, {"n"});
  model.Add(CONVERT_GRADIENT, "grad", {"n"}, {"g"});
  auto dpp = model.Dpp({"g", "h", "selected", "table"}, "boxes", true);
  dpp->flag_a = 0;
  dpp->flag_d = 1;
  auto group = model.All();
  EXPECT_TRUE(group->consecutive_tensors_.empty()) << "the gate skipped the analysis that marks them";
  group->MarkTensorFields();
  LgTensorSet want;
  // Each name has its own cause: `wide` is an int32 operand, `m` a channel-max output, `p` the
  // first input of the split channel-max, `g` the gradient output, and the last three belong to
  // the post-process. The int8 operand `a`, the plain output `b`, `n` and the feature `h` must
  // stay unmarked.
  for (const char* name : {"wide", "m", "p", "g", "table", "boxes", "selected"}) {
    want.insert(model.Feature(name).get());
  }
  EXPECT_EQ(group->consecutive_tensors_, want);

  // With its image-information input absent the selected output is not marked.
  dpp->flag_a = 1;
  // Marking adds to the set, so without this the `selected` entry of the first call would remain
  // and hide the difference.
  group->consecutive_tensors_.clear();
  group->MarkTensorFields();
  want.erase(model.Feature("selected").get());
  EXPECT_EQ(group->consecutive_tensors_, want);
}

TEST(MarkTensorFieldsTest, TheAnalysisOfAFirstGenerationGroupMarksThem) {
  testing::LgModel model(kMarchQ7A);
  model.tensors["wide"] = testing::MakeFeature("wide", {1, 8, 8, 8}, ELEMENT_TYPE_INT32);
  testing::AddAnalysisInst(model, ELEMENTWISE, "add", {"wide", "a"}, {"b"});
  // This group passes the gate, so its preparation does the marking and the test makes no call of
  // its own. The int8 tensors `a` and `b` stay out.
  auto group = model.Group(0, 0);
  EXPECT_EQ(group->GetPrepareStatus(), LayerGroup::SUCCESS);
  EXPECT_EQ(group->consecutive_tensors_, LgTensorSet{model.Feature("wide").get()});
}

TEST(MarkTensorFieldsTest, BrokenInvariants) {
  {
    RejectedQ7Model model;
    model.Add(ELEMENTWISE, "add", {"a"}, {"b"});
    auto group = model.All();
    // Set after the group is built, so that the abort comes from the marking call below and not
    // from building the group.
    model.Feature("b")->attributes->field_marked = true;
    EXPECT_DEATH(group->MarkTensorFields(), "internal error: this filed should not be mark now\n");
  }
  {
    RejectedQ7Model model;
    auto dpp = model.Dpp({"g", "h", "selected", "table"}, "boxes", true);
    dpp->flag_d = 1;
    auto group = model.All();
    // The group holds this same object, so flipping the flag now breaks the input for the next
    // call. EXPECT_DEATH runs the call in a child process, which leaves the group usable for the
    // replacement that follows.
    dpp->flag_d = 0;
    EXPECT_DEATH(group->MarkTensorFields(), kEmptyInternalError) << "the table must be encoded";
    group->insts_.back() = testing::MakeTestInst(DETECTION_POST_PROCESS, "fake", {}, {model.Feature("boxes")});
    EXPECT_DEATH(group->MarkTensorFields(), kEmptyInternalError) << "not a detection post-process class";
  }
  {
    RejectedQ7Model model;
    auto cm = model.Add(CHANNEL_MAX, "cm", {"a"}, {"m"});
    auto group = model.All();
    // Add gave the instruction one output; the second is attached once the group exists, so the
    // marking step is the one that must notice the count.
    cm->outputs.push_back(model.Feature("m2"));
    EXPECT_DEATH(group->MarkTensorFields(), "inst cm has 2 outputs");
  }
}

}  // namespace
}  // namespace qxdk
