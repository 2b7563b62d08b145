// The first-generation check instructions: the unit bits of a CheckInst's checked Insts on both
// chips, the hoisting of a single-unit check, the wrapped store segment and the output offset.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/assembler/q7_generators.h"
#include "backend/assembler/tests/q7_generator_fixture.h"
#include "inst/all_insts.h"

namespace qxdk::testing {
namespace {

// An unplaced tensor built for the first chip serves both chips here, because the check generators
// take a CheckInst and no march.
std::shared_ptr<Tensor> Feature(const std::string& name) {
  return MakePlacedTensor(Q7March(false), TensorPlan{.name = name, .placed = false});
}

// One Inst of each checked kind, made in the order they are asked for (their ids).
std::shared_ptr<Inst> MakeChecked(int32_t type, int32_t variant = 0) {
  // `variant` matters for three kinds: it is the input source of a LOAD, the work mode of a
  // SLICE_FILL and flag_c of a DETECTION_POST_PROCESS. The other kinds ignore it.
  const auto in = Feature("in");
  const auto out = Feature("out");
  switch (type) {
    case CONV: {
      auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
      auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
      return MakeConvInst("conv", in, weight, bias, nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
    }
    case POOLING:
      return std::make_shared<PoolingInst>("pool", in, out, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                                           HwPair<uint32_t>{2, 2}, 0);
    case CHANNEL_MAX:
      return MakeChannelMaxInst("cmax", in, out);
    case FETCH_ROI:
      // Source and destination are two pieces of the same tensor, columns 0 to 7 and 8 to 15, so
      // they do not overlap.
      return MakeFetchRoiInst("fetch", in->CreateChild(Roi({0, 0, 0, 0}, {1, 8, 8, 8})),
                              in->CreateChild(Roi({0, 0, 8, 0}, {1, 8, 8, 8})));
    case MOVE_TENSOR:
      return MakeMoveTensorInst("move", in, out);
    case REORDER:
      return MakeReorderInst("reorder", in, out);
    case STORE:
      return std::make_shared<StoreInst>("store", in);
    case LOAD: {
      auto load = MakeLoadInst("load", out);
      // The source belongs to the loaded tensor, not to the instruction. 0 and 2 lead to a unit
      // bit in the table below, 1 to none.
      out->attributes->input_source = variant;
      return load;
    }
    case SLICE_FILL: {
      auto fill = MakeSliceFillInst("fill", {in}, {out}, {0, 0, 0, 0}, {1, 8, 8, 8}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                    {1, 8, 8, 8}, {1, 1, 1, 1});
      // Variant 0 stands for work mode 3, the copy mode, so that a default call gives a fill that
      // can be checked. Other values pass through unchanged; 2 is used below to reach the
      // unreachable branch.
      fill->work_mode_ = variant == 0 ? 3 : variant;
      return fill;
    }
    case DETECTION_POST_PROCESS: {
      auto dpp = std::make_shared<DetectionPostProcessInst>(
          "dpp", std::vector<std::shared_ptr<Tensor>>{in, Feature("table")}, std::vector<std::shared_ptr<Tensor>>{out},
          DetectionPostProcessAttr{});
      dpp->flag_c = static_cast<uint8_t>(variant);
      return dpp;
    }
    case SOFTMAX_OUTPUT:
      return std::make_shared<SoftmaxOutputInst>("softmax", std::vector<std::shared_ptr<Tensor>>{in},
                                                 std::vector<std::shared_ptr<Tensor>>{out});
    default:
      // ADD_FAILURE records the failure without stopping the test, so the caller still receives
      // the null pointer.
      ADD_FAILURE() << "no maker for type " << type;
      return nullptr;
  }
}

// `checkees` must not be empty, since front() of an empty vector is undefined. The loop inserts
// the front one as well, so the set is complete whatever the constructor does with it.
std::shared_ptr<CheckInst> CheckOf(const std::vector<std::shared_ptr<Inst>>& checkees) {
  auto check = std::make_shared<CheckInst>("check", checkees.front());
  for (const auto& c : checkees) check->checked_insts.insert(c);
  return check;
}

// The ten unit bits of the one check instruction.
std::vector<uint32_t> Bits(const BInstList& list) {
  // Reads the first instruction alone; at(0) throws on an empty list, and a longer list has to be
  // caught by the caller's size assertion.
  std::vector<uint32_t> bits;
  for (size_t i = 0; i < 10; ++i) bits.push_back(Field(list.at(0), i));
  return bits;
}

TEST(AssembleCheckTest, UnitBitsOnBothChips) {
  struct Case {
    std::string name;
    std::vector<std::pair<int32_t, int32_t>> checkees;  // type, variant
    std::vector<uint32_t> bits;
  };
  // Positions in `bits` are the field indices of the check instruction. Store and reorder set 6
  // and 7, and 7 is the store's, as StoreCheck sets it alone. The resizer load shows that a check
  // with nothing to wait for is still emitted, with ten zeros.
  const std::vector<Case> cases = {
      {"conv and pooling", {{CONV, 0}, {POOLING, 0}}, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
      {"channel max sets both post-process stages", {{CHANNEL_MAX, 0}}, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"store and reorder go together", {{STORE, 0}, {REORDER, 0}}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 0}},
      {"a load from DDR and one from the pyramid", {{LOAD, 0}, {LOAD, 2}}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"a load from the resizer sets nothing", {{LOAD, 1}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"two detection blocks, the last with stage 2",
       {{DETECTION_POST_PROCESS, 0}, {DETECTION_POST_PROCESS, 1}},
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"two copy-mode slice fills", {{SLICE_FILL, 0}, {SLICE_FILL, 0}}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Inst>> checkees;
    // The checkees are made in table order, so the detection block with variant 1 is the later of
    // the two.
    for (const auto& [type, variant] : c.checkees) checkees.push_back(MakeChecked(type, variant));
    const auto check = CheckOf(checkees);
    const BInstList q7 = AssembleCheckQ7(check.get());
    const BInstList q7a = AssembleCheckQ7A(check.get());
    // Has to come before Bits, which would throw on an empty list instead of reporting the case by
    // name.
    ASSERT_EQ(q7.size(), 1u);
    ExpectTwins(q7, q7a);
    EXPECT_EQ(Bits(q7), c.bits);
    EXPECT_EQ(Bits(q7a), c.bits);
  }
}

TEST(AssembleCheckDeathTest, WaitingForOneUnitTwice) {
  // A braced list is evaluated from left to right, so `first` is really made first. The cases that
  // swap two kinds depend on this order.
  const auto two = [](int32_t first, int32_t second) { return CheckOf({MakeChecked(first), MakeChecked(second)}); };
  EXPECT_DEATH(AssembleCheckQ7(two(CHANNEL_MAX, CHANNEL_MAX).get()), "check two CHANNEL_MAX at the same time");
  EXPECT_DEATH(AssembleCheckQ7A(two(REORDER, REORDER).get()), "check two REORDER at the same time");
  // A fetch and a move count as the same unit although their types differ; the message names the
  // second of the two.
  EXPECT_DEATH(AssembleCheckQ7(two(FETCH_ROI, MOVE_TENSOR).get()), "check two MOVE_TENSOR at the same time");
  // A copy-mode slice fill shares the FetchRoi unit with a fetch or a move in neither order.
  EXPECT_DEATH(AssembleCheckQ7(two(SLICE_FILL, FETCH_ROI).get()), "check two FETCH_ROI at the same time");
  // With a slice fill in the pair the message names the other instruction, whichever comes first.
  // Two copy-mode fills together are accepted, as the table above shows.
  EXPECT_DEATH(AssembleCheckQ7A(two(FETCH_ROI, SLICE_FILL).get()), "check two FETCH_ROI at the same time");
  EXPECT_DEATH(AssembleCheckQ7(two(MOVE_TENSOR, SLICE_FILL).get()), "check two MOVE_TENSOR at the same time");
  // Loads clash when they share a source. One from DDR and one from the pyramid set separate bits
  // and may be waited for together.
  EXPECT_DEATH(AssembleCheckQ7(CheckOf({MakeChecked(LOAD, 0), MakeChecked(LOAD, 0)}).get()),
               "check two Load instructions at the same time");
  EXPECT_DEATH(AssembleCheckQ7(CheckOf({MakeChecked(LOAD, 2), MakeChecked(LOAD, 2)}).get()),
               "check two LoadPyramid instructions at the same time");
  EXPECT_DEATH(AssembleCheckQ7(CheckOf({MakeChecked(SOFTMAX_OUTPUT)}).get()), "SOFTMAX_OUTPUT should not be checked");
  // Work mode 2 has no unit assigned and ends in the unreachable branch, unlike mode 3, which
  // variant 0 selects.
  EXPECT_DEATH(AssembleCheckQ7(CheckOf({MakeChecked(SLICE_FILL, 2)}).get()),
               "unreachable code: .*fix here when you implement new slice_fill work mode");
  EXPECT_DEATH(AssembleCheckQ7(nullptr), "internal error: \nPlease contact QXDK team");
}

// A check for the store unit alone, field 7. The zeros are written too, because a field that was
// never set would leave the instruction incomplete.
std::shared_ptr<BInst> StoreCheck() {
  auto check = std::make_shared<isa::Q7ACheck>();
  for (size_t i = 0; i < 10; ++i) check->SetFieldValue(i, i == 7 ? 1 : 0);
  return check;
}

// Clears the ten fields first and then sets the named ones, so an empty list gives a complete
// check that waits for nothing.
std::shared_ptr<BInst> CheckWith(std::initializer_list<size_t> units) {
  auto check = std::make_shared<isa::Q7ACheck>();
  for (size_t i = 0; i < 10; ++i) check->SetFieldValue(i, 0);
  for (size_t u : units) check->SetFieldValue(u, 1);
  return check;
}

// The run is a Store while the one outstanding instruction is a Conv, so there is nothing to wait
// for. The input list is empty, and a search in it would end the process with "Check not found";
// passing therefore also shows that no search is made.
TEST(HoistSingleUnitCheckTest, WithoutAnOutstandingUnitOnlyAppends) {
  Q7AssemblyState state;
  state.outstanding = {std::make_shared<isa::Q7AConv>()};
  const BInstList run = {std::make_shared<isa::Q7AStore>(), StoreCheck()};
  // 34 is the opcode of Store, the one the wrapped segment test below expects in second place.
  HoistSingleUnitCheck(state, 34, run, {}, 0);
  EXPECT_EQ(state.output, run);
  // The outstanding list keeps its Conv and does not gain the Store of the run.
  EXPECT_EQ(state.outstanding.size(), 1u);
  EXPECT_TRUE(state.hoisted_checks.empty());
}

TEST(HoistSingleUnitCheckTest, HoistsTheCheckOfAnOutstandingStore) {
  Q7AssemblyState state;
  const auto store = std::make_shared<isa::Q7AStore>();
  const auto conv = std::make_shared<isa::Q7AConv>();
  // The same Store is outstanding twice. One check covers the unit, so both entries must go and
  // the Conv must stay.
  state.outstanding = {store, conv, store};
  const auto conv_check = CheckWith({4});
  const auto store_check = StoreCheck();
  // The search has to pass over the Nop and the check of unit 4 before it reaches the store check
  // at index 2.
  const BInstList input = {std::make_shared<isa::Q7ANop>(), conv_check, store_check};
  const BInstList run = {std::make_shared<isa::Q7AStore>(), StoreCheck()};
  HoistSingleUnitCheck(state, 34, run, input, 0);
  ASSERT_EQ(state.output.size(), 3u);
  // The check object of the input itself goes out ahead of the run, which makes three
  // instructions: the hoisted check, the new Store and its own check.
  EXPECT_EQ(state.output[0], store_check);
  EXPECT_EQ(state.output[1], run[0]);
  EXPECT_EQ(state.outstanding, BInstList{conv});
  // The hoisted check is recorded by its address, which ties the entry to this one object and not
  // to other checks with equal fields.
  EXPECT_EQ(state.hoisted_checks.count(store_check.get()), 1u);
}

TEST(HoistSingleUnitCheckDeathTest, ChecksThatCannotBeHoisted) {
  const auto run = BInstList{std::make_shared<isa::Q7AStore>(), StoreCheck()};
  // Gives each case its own state with a Store outstanding, so that the search for a check does
  // start.
  const auto with_store = [] {
    Q7AssemblyState state;
    state.outstanding = {std::make_shared<isa::Q7AStore>()};
    return state;
  };
  Q7AssemblyState a = with_store();
  // The first check covers the store unit together with unit 4. It is refused as soon as it is
  // met, although a check for the store alone follows it.
  EXPECT_EXIT(HoistSingleUnitCheck(a, 34, run, {CheckWith({4, 7}), StoreCheck()}, 0), ::testing::ExitedWithCode(2),
              "internal error: Multi checkee not implemented\n\nPlease contact QXDK team\n$");
  Q7AssemblyState b = with_store();
  EXPECT_EXIT(HoistSingleUnitCheck(b, 34, run, {CheckWith({})}, 0), ::testing::ExitedWithCode(2), "No checkee");
  Q7AssemblyState c = with_store();
  // The list holds a check for another unit only, so the search runs off its end.
  EXPECT_EXIT(HoistSingleUnitCheck(c, 34, run, {CheckWith({4})}, 0), ::testing::ExitedWithCode(2), "Check not found");
  Q7AssemblyState d = with_store();
  // Here the input is fine and the run is at fault: it has a Store but no check after it.
  EXPECT_DEATH(HoistSingleUnitCheck(d, 34, {std::make_shared<isa::Q7AStore>()}, {StoreCheck()}, 0),
               "internal error: \nPlease contact QXDK team");
}

// A store segment starting at row 1000 of a two-group range at slice 8 (8 slices wide).
struct WrappedStore {
  // `state` holds raw pointers to `source` and to `output`, so a WrappedStore must not be copied
  // or moved once InitWrappedStore has filled it.
  std::shared_ptr<Tensor> source;
  BInstList output;
  Q7StoreSegmentState state;
};

// The instruction classes and `second_revision` must name the same chip, as nothing here ties them
// together. Both instructions are left partial: Store lacks fields 1 and 2, and SetDdrAddr has
// just field 1. The emitting call has to fill in the rest.
template <typename SetDdrAddr, typename Store>
void InitWrappedStore(WrappedStore& w, bool second_revision) {
  const Q7Q7AConfig& march = Q7March(second_revision);
  w.source = MakePlacedTensor(march, TensorPlan{.first_slice = 8, .rows = 2 * march.slice_height});
  auto set_up = std::make_shared<SetDdrAddr>();
  set_up->SetParam1(5);
  auto store = std::make_shared<Store>();
  store->SetParam0(1);
  store->SetParam3(0);
  store->SetParam4(1);
  store->SetParam5(0);
  store->SetParam6(0);
  store->SetParam7(0);
  w.state.march = &march;
  w.state.set_ddr_addr = set_up;
  w.state.store = store;
  // 24 rows are left in the first slice group. Of the 32 rows of 32 bytes, 24 fit there and 8 go
  // on in the next group.
  w.state.start = SramPosition(8, static_cast<int32_t>(march.slice_height) - 24);
  w.state.total_bytes = 32 * 32;
  w.state.row_bytes = 32;
  w.state.source = w.source.get();
  w.state.output = &w.output;
}

TEST(EmitWrappedStoreSegmentTest, AppendsTheSegmentAfterTheFirstRows) {
  WrappedStore w;
  InitWrappedStore<isa::Q7SetDdrAddr, isa::Q7Store>(w, false);
  // 8 rows of 32 bytes wrap: the segment starts 24 rows on, at the next slice group (slice 16).
  EmitWrappedStoreSegmentQ7(w.state, 0x1000, 8 * 32);
  // SetDdrAddr, Store and Check, in that order: the address has to be set before the Store that
  // uses it, and the Check waits for that Store.
  ASSERT_EQ(Opcodes(w.output), (std::vector<uint32_t>{1, 34, 8}));
  ExpectComplete(w.output, false);
  EXPECT_EQ(Field(w.output[0], 3), 0x1000u);
  // 8 wrapped rows of 32 bytes.
  EXPECT_EQ(Field(w.output[0], 2), 256u);
  // Carried over from the prepared SetDdrAddr, as field 0 of the Store is below.
  EXPECT_EQ(Field(w.output[0], 1), 5u);
  // The field counts in steps of 4 slices, so slice 16 is stored as 4. The row after it is 0, the
  // top of the new group.
  EXPECT_EQ(Field(w.output[1], 2), 4u);
  EXPECT_EQ(Field(w.output[1], 1), 0u);
  EXPECT_EQ(Field(w.output[1], 0), 1u);
  EXPECT_EQ(Field(w.output[2], 7), 1u);
}

TEST(EmitWrappedStoreSegmentTest, ByteCountWidthsOfTheTwoChips) {
  WrappedStore q7a;
  InitWrappedStore<isa::Q7ASetDdrAddr, isa::Q7AStore>(q7a, true);
  // The total is one 32-byte row more than the wrapped part, so one row counts as already stored
  // before the segment.
  q7a.state.total_bytes = 0x100000 + 32;
  EmitWrappedStoreSegmentQ7A(q7a.state, 0, 0x100000);
  ExpectComplete(q7a.output, true);
  EXPECT_EQ(Field(q7a.output[0], 2), 0x100000u);
  WrappedStore q7;
  InitWrappedStore<isa::Q7SetDdrAddr, isa::Q7Store>(q7, false);
  q7.state.total_bytes = 0x100000 + 32;
  // The same count, 0x100000 or 1048576, does not fit the byte field of the first chip. The value
  // is refused with a message that prints it, not cut to the field's width.
  EXPECT_DEATH(EmitWrappedStoreSegmentQ7(q7.state, 0, 0x100000),
               "Internal Error at line [0-9]+: 1048576 Please contact QXDK Team");
}

TEST(GetOutputOffsetInDdrTest, ByLayout) {
  const auto tensor = [](uint32_t layout) {
    auto t = MakePlacedTensor(Q7March(false), TensorPlan{.layout = layout, .dims = {1, 4, 10, 16}, .placed = false});
    // The first entry is the column and the second the row: 2 rows of 10 columns plus 3 give
    // position 23. With 16 channels per position that is 23 * 16 = 368 for NHWC_64C, while
    // NCHW_64W counts positions and gives 23. NHWC_32C gives 0 whatever the offset.
    t->attributes->output_offset = {3, 2};
    return t;
  };
  EXPECT_EQ(tensor(LAYOUT_NHWC_64C)->GetOutputOffsetInDdr({1, 4, 10, 16}), 368);
  EXPECT_EQ(tensor(LAYOUT_NHWC_32C)->GetOutputOffsetInDdr({1, 4, 10, 16}), 0);
  EXPECT_EQ(tensor(LAYOUT_NCHW_64W)->GetOutputOffsetInDdr({1, 4, 10, 16}), 23);
  auto short_offset = tensor(LAYOUT_NHWC_64C);
  short_offset->attributes->output_offset = {3};
  // An offset with one entry throws an exception instead of ending the process, so a caller can
  // catch it.
  EXPECT_THROW(short_offset->GetOutputOffsetInDdr({1, 4, 10, 16}), std::out_of_range);
}

}  // namespace
}  // namespace qxdk::testing
