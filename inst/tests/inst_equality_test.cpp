// Equality of instructions: one pair per compared and per ignored member of each class, the
// kind tests, the shared comparison rules (quantisation records, lookup tables, floats, sets of
// Insts) and the visitor dispatch that every class reaches through its own slot.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "inst/all_insts.h"
#include "inst/inst_visitor.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks which differences make two instructions unequal and which are ignored, then checks that
// visitor dispatch reaches the right slot. Most of the work is table driven: a PairCases row
// builds an instruction, OnePairPerMember clones it, applies one change to the clone and compares
// in both directions. Because a clone may share records with its source, a row that edits such a
// record must first give the clone its own. The later tests cover rules that one changed member
// can't show, such as kinds, absent records, NaN and sets. SlotRecorder serves the dispatch test
// by noting what Accept passed to it.
std::shared_ptr<Tensor> F(const std::string& name) { return MakeFeature(name, {1, 4, 4, 8}); }

// Fits classes that can be constructed from a name, an input list and an output list. Each call
// creates new tensors, so two results share no tensor objects and are equal only if tensors are
// compared by content.
template <typename Class>
std::shared_ptr<Class> Plain() {
  return MakeInst<Class>("i", Tensors{F("in")}, Tensors{F("out")});
}
// The border unit's six inputs.
template <>
std::shared_ptr<BorderInterpolateInst> Plain<BorderInterpolateInst>() {
  return MakeInst<BorderInterpolateInst>("i", Tensors{F("in"), F("left"), F("bias"), F("right"), F("b8"), F("b16")},
                                         Tensors{F("out")});
}

// The starting point for the convolution rows. It has neither a merged table nor a requantisation
// record, so a row that adds one creates a difference in presence, not in content.
std::shared_ptr<ConvInst> Conv() {
  return MakeConvInst("conv", F("in"), F("w"), F("b"), nullptr, F("out"), {3, 3}, {1, 1}, {1, 1}, 1);
}

// A pair of one class: b is a clone of a (so every member agrees) with one change applied.
struct PairCase {
  // Printed when a check fails, as the loop in OnePairPerMember gives no other hint of the row.
  const char* name;
  // Must produce an instruction that equals its own clone, otherwise the row fails before its
  // change is applied.
  std::function<std::shared_ptr<Inst>()> make;
  // Receives the clone as a plain Inst; Change supplies the conversion to the real class.
  std::function<void(Inst&)> change;
  // The expected answer after the change: false for a compared member, true for an ignored one.
  bool equal;
};

// Wraps an edit on one class so that rows for different classes fit in one table. The cast is to a
// reference, so a row whose factory builds another class throws std::bad_cast instead of editing
// the wrong object. The generic lambdas in the rows get their parameter type from Class.
template <typename Class>
std::function<void(Inst&)> Change(std::function<void(Class&)> f) {
  return [f](Inst& inst) { f(dynamic_cast<Class&>(inst)); };
}

std::shared_ptr<Inst> Corr() {
  return MakeInst<CorrelationInst>("corr", F("a"), F("b"), F("out"), CorrelationParams{});
}
// The table record is needed: a lookup instruction without one is unequal even to its own clone,
// which would fail the unchanged-clone check of each row that uses this factory.
std::shared_ptr<Inst> Lut() {
  auto attr = lut::LutAttrV31ForInt8::Create();
  return MakeInst<LutInst>("lut", F("in"), F("out"), attr);
}
// Returns the base pointer type, so a row can name this function directly as its factory, as with
// Corr and Lut.
std::shared_ptr<Inst> Dpp() {
  return MakeInst<DetectionPostProcessInst>("dpp", Tensors{F("f"), F("t1"), F("t2"), F("t3"), F("t4")},
                                            Tensors{F("out")}, DetectionPostProcessAttr{});
}

// Built once, on the first call, and shared afterwards. To cover a new member, add a row whose
// change moves it away from the value the factory leaves; a change to the same value would make an
// expected difference fail. Two of the lookup rows fix the float rule: -0.0f counts as equal to
// the default, while the smallest positive denormal does not, so there is no tolerance beyond the
// two zeros.
const std::vector<PairCase>& PairCases() {
  static const std::vector<PairCase> cases = {
      {"border mode", Plain<BorderInterpolateInst>, Change<BorderInterpolateInst>([](auto& i) { i.border_mode = 1; }),
       false},
      {"border values", Plain<BorderInterpolateInst>, Change<BorderInterpolateInst>([](auto& i) { i.values = {1}; }),
       false},
      {"view change kind", [] { return MakeInst<ChangeViewInst>("v", F("in"), F("out"), 2); },
       Change<ChangeViewInst>([](auto& i) { i.change_kind = 7; }), false},
      {"view mode", [] { return MakeInst<ChangeViewInst>("v", F("in"), F("out"), 2); },
       Change<ChangeViewInst>([](auto& i) { i.view_mode = 0; }), false},
      {"channel max offset", [] { return MakeChannelMaxInst("m", F("in"), F("out")); },
       Change<ChannelMaxInst>([](auto& i) { i.class_offset = 1; }), false},
      {"channel max reserved", [] { return MakeChannelMaxInst("m", F("in"), F("out")); },
       Change<ChannelMaxInst>([](auto& i) { i.reserved = 0; }), false},
      {"channel sum param", [] { return MakeChannelSumInst("s", F("in"), F("out")); },
       Change<ChannelSumInst>([](auto& i) { i.param = 1; }), false},
      {"composite factor", [] { return MakeInst<CompositeInst>("c", Tensors{F("in")}, F("out")); },
       Change<CompositeInst>([](auto& i) { i.factor_w = 3; }), false},
      {"concat sizes",
       [] {
         return MakeConcatSplitInst("s", 1, {F("in")}, {F("a"), F("b")}, {2, 2});
       },
       Change<ConcatSplitInst>([](auto& i) {
         // The sizes still add up to 4 and the tensors are untouched, so the split itself is the
         // one thing that differs from {2, 2}.
         i.split_size_ = {1, 3};
       }),
       false},
      {"concat dim index ignored",
       [] {
         // Same instruction as in the row before, but here the edited field may differ without
         // making the pair unequal.
         return MakeConcatSplitInst("s", 1, {F("in")}, {F("a"), F("b")}, {2, 2});
       },
       Change<ConcatSplitInst>([](auto& i) { i.dim_index = 2; }), true},
      {"conv padding", Conv, Change<ConvInst>([](auto& i) {
         // One half of the pair is enough: {1, 1} becomes {0, 1}, so both halves have to be
         // compared.
         i.padding = {0, 1};
       }),
       false},
      {"conv kernel", Conv, Change<ConvInst>([](auto& i) {
         i.kernel = {1, 3};
       }),
       false},
      {"conv relu", Conv, Change<ConvInst>([](auto& i) { i.has_relu = true; }), false},
      {"conv dilation", Conv, Change<ConvInst>([](auto& i) {
         i.dilation = {2, 2};
       }),
       false},
      {"conv selector ignored", Conv, Change<ConvInst>([](auto& i) { i.conv_selector = CONV_A; }), true},
      {"conv merged table on one side", Conv,
       Change<ConvInst>([](auto& i) { i.lut_attr = lut::LutAttrV31ForInt8::Create(); }), false},
      {"conv scale", Conv, Change<ConvInst>([](auto& i) {
         // The source has no record, so this set creates one for the clone alone. Had the source
         // carried a record, the clone would share it, both would change together and the pair
         // would stay equal.
         kernel::SQuantiParam p;
         p.output_scale = {2};
         i.SetSQuantiParam(p);
       }),
       false},
      {"correlation displacement", Corr, Change<CorrelationInst>([](auto& i) { i.max_displacement = 3; }), false},
      {"correlation slots", Corr, Change<CorrelationInst>([](auto& i) {
         // One entry in the map is enough to make the pair unequal, as the default parameters
         // leave the source without it.
         i.aux_slot_map = {{0, 2}};
       }),
       false},
      {"correlation requantisation", Corr, Change<CorrelationInst>([](auto& i) {
         // As with the convolution, the difference is a record on one side; it shows that the
         // correlation class includes the requantisation record in its comparison.
         kernel::SQuantiParam p;
         p.output_right_shift = {1};
         i.SetSQuantiParam(p);
       }),
       false},
      {"correlation index value ignored", Corr, Change<CorrelationInst>([](auto& i) { i.index_value = 3; }), true},
      {"copy fill source", Plain<CpuCopyFillInst>, Change<CpuCopyFillInst>([](auto& i) {
         i.src_coord = {0, 1, 0, 0};
       }),
       false},
      {"copy fill value", Plain<CpuCopyFillInst>, Change<CpuCopyFillInst>([](auto& i) { i.fill_value = -1; }), false},
      {"deconv output padding",
       [] {
         return MakeInst<DeconvInst>("d", F("in"), F("w"), F("b"), nullptr, F("out"), HwPair<uint32_t>{2, 2},
                                     HwPair<int32_t>{0, 0}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 8u, 1u,
                                     false);
       },
       Change<DeconvInst>([](auto& i) {
         i.output_padding = {1, 0};
       }),
       false},
      {"deconv option b ignored",
       [] {
         return MakeInst<DeconvInst>("d", F("in"), F("w"), F("b"), nullptr, F("out"), HwPair<uint32_t>{2, 2},
                                     HwPair<int32_t>{0, 0}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 8u, 1u,
                                     false);
       },
       Change<DeconvInst>([](auto& i) { i.option_b = 1; }), true},
      {"detection attribute", Dpp, Change<DetectionPostProcessInst>([](auto& i) { i.attributes.nms_margin = 1; }),
       false},
      {"detection list", Dpp, Change<DetectionPostProcessInst>([](auto& i) { i.attributes.num_anchors = {3}; }), false},
      {"detection table identity", Dpp, Change<DetectionPostProcessInst>([](auto& i) {
         // The replacement is a different object with an ordinary feature shape, and the pair must
         // differ. This member is thus compared as a pointer, unlike the input and output lists,
         // where separately built tensors of equal content match.
         i.aux_tensor_a = MakeFeature("same shape", {1, 4, 4, 8});
       }),
       false},
      {"detection extra values ignored", Dpp, Change<DetectionPostProcessInst>([](auto& i) { i.extra_values = {1}; }),
       true},
      {"dilate",
       [] {
         return MakeInst<DilateInst>("d", F("in"), F("out"), HwPair<uint32_t>{2, 2}, 1u);
       },
       Change<DilateInst>([](auto& i) {
         // Changes the second half alone, from {2, 2} to {2, 1}.
         i.dilation = {2, 1};
       }),
       false},
      {"sort list", Plain<DppStableSortInst>, Change<DppStableSortInst>([](auto& i) { i.list_b = {1}; }), false},
      {"type conversion", Plain<ElementTypeConversionInst>,
       Change<ElementTypeConversionInst>([](auto& i) { i.conversion_flag = 1; }), false},
      {"elementwise mode",
       [] {
         return MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b")}, F("o"));
       },
       Change<ElementwiseInst>([](auto& i) { i.mode = ElementwiseInst::SUB; }), false},
      {"elementwise one scale",
       [] {
         // Gives the source a record before it is cloned, so that this row compares two present
         // records and not a present one with an absent one.
         auto e = MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b")}, F("o"));
         kernel::SQuantiParam p;
         p.output_scale = {1, 2};
         e->SetSQuantiParam(p);
         e->UnshareSQuantiParam();
         return e;
       },
       Change<ElementwiseInst>([](auto& i) {
         // The clone shares the source's record at this point. Without this call the next line
         // would write 3 into both and the pair would still be equal.
         i.UnshareSQuantiParam();
         // The lists become {1, 2} and {1, 3}: same length and same first entry, so the comparison
         // has to go past the first element.
         i.sq_param->output_scale[1] = 3;
       }),
       false},
      {"elementwise flag ignored",
       [] {
         return MakeElementwiseInst("e", ElementwiseInst::ADD, {F("a"), F("b")}, F("o"));
       },
       Change<ElementwiseInst>([](auto& i) { i.flag = 0; }), true},
      {"filter threshold", [] { return MakeFilterInst("f", F("in"), F("out"), false); },
       Change<FilterInst>([](auto& i) { i.threshold = 4; }), false},
      {"filter channel count", [] { return MakeFilterInst("f", F("in"), F("out"), false); },
       Change<FilterInst>([](auto& i) { i.filter_channel_num = 4; }), false},
      {"filter option d ignored", [] { return MakeFilterInst("f", F("in"), F("out"), false); },
       Change<FilterInst>([](auto& i) { i.option_d = 1; }), true},
      {"filter post process", Plain<FilterPostProcess>, Change<FilterPostProcess>([](auto& i) { i.anchor_dim = 2; }),
       false},
      {"fold", Plain<FoldInst>, Change<FoldInst>([](auto& i) { i.fold_param = 2; }), false},
      {"polynomial precision",
       [] {
         // The 8 is the precision that the row's change raises to 16.
         return MakeInst<LinearPolynomial>("p", Tensors{F("f"), F("w"), F("b"), F("s")}, Tensors{F("o")}, 8u, false);
       },
       Change<LinearPolynomial>([](auto& i) { i.precision = 16; }), false},
      {"load direction", [] { return MakeLoadInst("l", F("t")); },
       Change<LoadInst>([](auto& i) { i.direction_flags[2] = 1; }), false},
      {"load range begin", [] { return MakeLoadInst("l", F("t")); },
       Change<LoadInst>([](auto& i) { i.range_begin = 4; }), false},
      {"load range end ignored", [] { return MakeLoadInst("l", F("t")); },
       Change<LoadInst>([](auto& i) { i.range_end = 4; }), true},
      {"load of the second unit's copy", [] { return MakeLoadInst("l", F("t")); },
       Change<LoadInst>([](auto& i) { i.copies_for_second_unit = true; }), false},
      {"load of a second place", [] { return MakeLoadInst("l", F("t")); },
       Change<LoadInst>([](auto& i) { i.second_copy = F("copy"); }), false},
      {"store index ignored", [] { return MakeInst<StoreInst>("s", F("t")); },
       Change<StoreInst>([](auto& i) { i.store_index = 4; }), true},
      {"store related ignored", [] { return MakeInst<StoreInst>("s", F("t")); },
       Change<StoreInst>([](auto& i) { i.related_inst = Plain<NopInst>(); }), true},
      {"lut table parameter", Lut, Change<LutInst>([](auto& i) { i.params.dense_table = {1}; }), false},
      {"lut minus zero", Lut, Change<LutInst>([](auto& i) { i.params.x_min_float = -0.0f; }), true},
      {"lut smallest float", Lut,
       Change<LutInst>([](auto& i) { i.params.x_max_float = std::numeric_limits<float>::denorm_min(); }), false},
      {"lut table entry", Lut, Change<LutInst>([](auto& i) {
         // Starts from a fresh table and not from the clone's pointer, so the edit can't reach the
         // source. A fresh table by itself compares equal, as the table copy row shows, which
         // leaves entry 200 as the sole difference.
         auto attr = lut::LutAttrV31ForInt8::Create();
         attr->odd_channel_table[200] = 1;
         i.lut_attr = attr;
       }),
       false},
      {"lut table copy", Lut, Change<LutInst>([](auto& i) { i.lut_attr = lut::LutAttrV31ForInt8::Create(); }), true},
      {"lut table kind", Lut, Change<LutInst>([](auto& i) { i.lut_attr = lut::LutAttrV31ConvLut::Create(); }), false},
      {"move flag", [] { return MakeMoveTensorInst("m", F("in"), F("out")); },
       Change<MoveTensorInst>([](auto& i) { i.move_flag = 1; }), false},
      {"pyramid levels", Plain<OpticalPyramidInst>,
       Change<OpticalPyramidInst>([](auto& i) { i.grad_output_levels = {1}; }), false},
      {"pyramid scalar type", Plain<OpticalPyramidInst>,
       Change<OpticalPyramidInst>([](auto& i) { i.scalar_type = "uint8"; }), false},
      {"pyramid gradient type ignored", Plain<OpticalPyramidInst>,
       Change<OpticalPyramidInst>([](auto& i) { i.grad_type = "int16"; }), true},
      {"sum dim index", Plain<SumInst>, Change<SumInst>([](auto& i) { i.reduce_dim_index = 1; }), false},
      {"sum direction ignored", Plain<SumInst>, Change<SumInst>([](auto& i) { i.reduce_direction = 2; }), true},
      {"sum right shift", Plain<SumInst>, Change<SumInst>([](auto& i) { i.right_shift = 3; }), false},
  };
  return cases;
}

TEST(InstEqualityTest, OnePairPerMember) {
  for (const PairCase& c : PairCases()) {
    auto a = c.make();
    auto b = a->Clone();
    // The baseline for the row. Without it, a class that is unequal to everything would pass all
    // the rows that expect a difference.
    EXPECT_TRUE(a->IsEqual(*b)) << c.name << ": an unchanged clone";
    c.change(*b);
    EXPECT_EQ(a->IsEqual(*b), c.equal) << c.name;
    // Equality must be symmetric, and the two directions can run with the changed value on either
    // side of a check such as one for an absent record.
    EXPECT_EQ(b->IsEqual(*a), c.equal) << c.name << " (the other way)";
  }
}

TEST(InstEqualityTest, KindTests) {
  auto nop = Plain<NopInst>();
  auto tile = Plain<TileInst>();
  auto broadcast = Plain<BroadcastInst>();
  // The two instructions have separately created tensors, so this also shows that tensor lists are
  // compared by content.
  EXPECT_TRUE(nop->IsEqual(*Plain<NopInst>()));
  EXPECT_FALSE(nop->IsEqual(*tile));
  EXPECT_FALSE(tile->IsEqual(*nop)) << "a tile compares by kind";
  EXPECT_TRUE(tile->IsEqual(*Plain<TileInst>()));
  EXPECT_FALSE(broadcast->IsEqual(*Plain<FoldInst>()));
  // An Inst of another class that reports the same kind is not taken for this class.
  testing::FakeInst fake(FOLD, "fake", {}, {});
  EXPECT_FALSE(Plain<FoldInst>()->IsEqual(fake));
}

// Walks IsSameParam through its cases: both records absent is equal, one absent is unequal, and
// two present records are compared by their numeric lists, with the names left out.
TEST(InstEqualityTest, QuantisationRecords) {
  auto a = MakeElementwiseInst("a", ElementwiseInst::ADD, {F("x"), F("y")}, F("o"));
  auto b = MakeElementwiseInst("b", ElementwiseInst::ADD, {F("x"), F("y")}, F("o"));
  EXPECT_TRUE(a->IsSameParam(*b)) << "both absent";
  kernel::SQuantiParam p;
  p.accu_right_shift = {2};
  p.output_scale_name = "one name";
  a->SetSQuantiParam(p);
  EXPECT_FALSE(a->IsSameParam(*b)) << "one absent";
  p.output_scale_name = "another name";
  b->SetSQuantiParam(p);
  EXPECT_TRUE(a->IsSameParam(*b)) << "names are not compared";
  // Edits the record of b in place. The records of a and b were set separately, so a is not
  // touched and the input scales now differ.
  b->sq_param->input_scale = {1};
  EXPECT_FALSE(a->IsSameParam(*b));
}

// Contrasts two treatments of an absent table. A lookup instruction without one is unequal even to
// its clone, whereas two convolutions without one are equal. A NaN limit also makes a lookup
// instruction unequal to its clone, because NaN compares unequal to itself.
TEST(InstEqualityTest, LutWithoutRecordsOrWithNaNIsNeverEqual) {
  auto bare = MakeLutInst("lut", F("in"), F("out"), LutParams{});
  EXPECT_FALSE(bare->IsEqual(*bare->Clone()));
  auto nan = Lut();
  std::static_pointer_cast<LutInst>(nan)->params.x_min_float = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan->IsEqual(*nan->Clone()));
  // Two convolutions without merged tables are equal; with equal tables too.
  auto conv = Conv();
  auto other = std::static_pointer_cast<ConvInst>(conv->Clone());
  EXPECT_TRUE(conv->IsEqual(*other));
  conv->lut_attr = lut::LutAttrV31ForInt16::Create();
  // A second record of the same kind, not the same pointer, so that the next check must compare
  // contents. It also lets the change to round_mode below affect one side only.
  other->lut_attr = lut::LutAttrV31ForInt16::Create();
  EXPECT_TRUE(conv->IsEqual(*other));
  std::static_pointer_cast<lut::LutAttrV31ForInt16>(other->lut_attr)->round_mode = 1;
  EXPECT_FALSE(conv->IsEqual(*other));
}

TEST(InstEqualityTest, CheckedInstsCompareAsSetsOfIdentities) {
  auto x = Plain<NopInst>();
  auto y = Plain<NopInst>();
  // The list must not be empty, as its first entry goes to the constructor. The loop then inserts
  // that entry again, which a set ignores, so {x} still gives one member.
  auto check = [](std::vector<std::shared_ptr<Inst>> insts) {
    auto c = MakeInst<CheckInst>("check", insts.front());
    for (auto& i : insts) c->checked_insts.insert(i);
    return c;
  };
  EXPECT_TRUE(check({x, y})->IsEqual(*check({y, x})));
  EXPECT_FALSE(check({x})->IsEqual(*check({x, y})));
  // By IsEqual, x and y would match, since they have the same class and equal tensors. As members
  // of the set they count by identity, so the two checks differ.
  EXPECT_FALSE(check({x})->IsEqual(*check({y}))) << "identical-looking Insts are different members";
}

// Records the slot each Accept reaches, through the class it is given.
class SlotRecorder : public InstVisitor {
 public:
// Expands to one override for each entry in inst_visits.def, so the recorder follows the list
// without being edited. The position given in the entry is what ends up in slot, and override
// makes the build fail if an entry has no matching virtual method in InstVisitor.
#define QXDK_INST_VISIT(position, Class)                            \
  void Visit##Class(Inst& inst, Class&, void* arguments) override { \
    slot = position;                                                \
    visited = &inst;                                                \
    seen_arguments = arguments;                                     \
  }
#include "inst/inst_visits.def"
  // Stays at -1 if Accept reaches none of the overrides, which matches no expected slot.
  int slot = -1;
  const Inst* visited = nullptr;
  void* seen_arguments = nullptr;
};

// Covers a sample of classes spread over the slots, from 0 to 81. The numbers are the positions in
// inst_visits.def, so renumbering that list means updating these rows.
TEST(InstVisitorTest, EachClassReachesItsOwnSlot) {
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    int slot;
  };
  const Case cases[] = {
      {"BorderInterpolateInst", Plain<BorderInterpolateInst>(), 0},
      {"SumInst", Plain<SumInst>(), 6},
      {"ConvInst", Conv(), 11},
      {"CpuCopyFillInst", Plain<CpuCopyFillInst>(), 16},
      {"DeconvInst",
       MakeInst<DeconvInst>("d", F("in"), F("w"), F("b"), nullptr, F("out"), HwPair<uint32_t>{2, 2},
                            HwPair<int32_t>{0, 0}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 8u, 1u, false),
       18},
      {"LoadInst", MakeLoadInst("l", F("t")), 29},
      {"LutInst", Lut(), 31},
      {"QuantiFlattenInst", MakeQuantiFlattenInst("q", F("in"), F("out")), 38},
      {"ReshapeInst", MakeReshapeInst("r", F("in"), F("out")), 43},
      {"RoiAlignInst", MakeRoiAlignInst("a", {F("f"), F("r")}, {F("o")}, RoiAlignAttr{}), 45},
      {"StepwiseFitInst", MakeStepwiseFitInst("s", {F("in")}, {F("out")}), 59},
      {"StoreInst", MakeInst<StoreInst>("s", F("t")), 60},
      {"TileInst", Plain<TileInst>(), 70},
      {"TopKInst", Plain<TopKInst>(), 81},
  };
  // Its value is not used; its address shows that Accept hands the caller's pointer through
  // unchanged.
  int arguments = 0;
  for (const Case& c : cases) {
    // A new recorder for each class, so a result left over from the row before can't satisfy the
    // checks.
    SlotRecorder recorder;
    c.inst->Accept(recorder, &arguments);
    EXPECT_EQ(recorder.slot, c.slot) << c.name;
    EXPECT_EQ(recorder.visited, c.inst.get()) << c.name;
    EXPECT_EQ(recorder.seen_arguments, &arguments) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
