// Roll lowering to pairs of slice-fills, and on the first generation to cut parts joined again,
// checked against a reference roll over distinct values.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using Values = std::vector<int64_t>;

// Checks the roll lowering in two ways: by comparing instructions and boxes against worked
// numbers, and by executing the result. For execution the input is filled with distinct values,
// the lowered list is interpreted by RunSliceFills or RunCutsAndJoins, and the output is compared
// with ReferenceRoll, which computes the roll straight from its definition. The interpreters carry
// a map from tensor to values through the list, so an instruction that reads a tensor not yet
// written makes the lookup throw. The first-generation targets take the cut-and-join form, the
// other tested target pairs of slice-fills.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// Shifts and axes are matched by position: shifts[i] applies to axes[i]. Lists of unequal length
// are passed on as given, which the refusal test relies on.
std::shared_ptr<RollInst> Roll(const std::shared_ptr<Tensor>& x, const std::shared_ptr<Tensor>& y,
                               std::vector<int32_t> shifts, std::vector<uint32_t> axes) {
  return std::make_shared<RollInst>("roll", Tensors{x}, Tensors{y}, shifts, axes);
}

// Row-major order with the channel changing fastest. In a 1x4x6x8 tensor, position (0, 1, 2, 3) is
// ((0 * 4 + 1) * 6 + 2) * 8 + 3 = 67.
size_t Offset(const T4<uint32_t>& e, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  return ((static_cast<size_t>(n) * e.h + h) * e.w + w) * e.c + c;
}

// Output position p holds input position p - shift along each rolled axis, modulo its length.
Values ReferenceRoll(const Values& in, const T4<uint32_t>& e, const std::vector<int32_t>& shifts,
                     const std::vector<uint32_t>& axes) {
  Values out(in.size());
  for (uint32_t n = 0; n < e.n; ++n)
    for (uint32_t h = 0; h < e.h; ++h)
      for (uint32_t w = 0; w < e.w; ++w)
        for (uint32_t c = 0; c < e.c; ++c) {
          // The coordinates are signed, since subtracting a shift can take them below zero.
          std::array<int64_t, 4> src{n, h, w, c};
          for (size_t i = 0; i < axes.size(); ++i) {
            const int64_t len = e.dim(axes[i]);
            // The remainder in C++ keeps the sign of the dividend, so the length is added and the
            // remainder taken again. For length 6, shift 8 and position 1, (1 - 8) % 6 = -1, then
            // (-1 + 6) % 6 = 5. An axis listed twice is simply moved twice.
            src[axes[i]] = ((src[axes[i]] - shifts[i]) % len + len) % len;
          }
          out[Offset(e, n, h, w, c)] = in[Offset(e, static_cast<uint32_t>(src[0]), static_cast<uint32_t>(src[1]),
                                                 static_cast<uint32_t>(src[2]), static_cast<uint32_t>(src[3]))];
        }
  return out;
}

// Runs slice-fills with unit steps: the box [begin, end) of input 0 goes to [out begin, out end)
// of the output; a second input supplies the rest of the output, in place.
std::map<const Tensor*, Values> RunSliceFills(const std::vector<std::shared_ptr<Inst>>& insts,
                                              std::map<const Tensor*, Values> values) {
  // Instructions run in list order, each one reading what earlier ones stored in the map.
  for (const auto& inst : insts) {
    auto* fill = dynamic_cast<SliceFillInst*>(inst.get());
    if (fill == nullptr) {
      // A wrong class is recorded as a failure and skipped, so the rest of the list still runs.
      // The tensor it should have written may then be missing from the map.
      ADD_FAILURE() << inst->name << " is not a slice-fill";
      continue;
    }
    const T4<uint32_t>& ie = fill->inputs[0]->real_dim;
    const T4<uint32_t>& oe = fill->outputs[0]->real_dim;
    // With a second input the output starts as a copy of that tensor. Without one it starts at -1,
    // a value the tests do not put in their inputs, so positions left unwritten show up in the
    // comparison.
    Values out = fill->inputs.size() > 1 ? values.at(fill->inputs[1].get())
                                         : Values(static_cast<size_t>(oe.n) * oe.h * oe.w * oe.c, -1);
    const Values& in = values.at(fill->inputs[0].get());
    // Bounds are half-open, so the size is end minus begin on each axis.
    const T4<int32_t> size(fill->end_.n - fill->begin_.n, fill->end_.h - fill->begin_.h, fill->end_.w - fill->begin_.w,
                           fill->end_.c - fill->begin_.c);
    // The source box and the target box must have the same size, because the loops below walk both
    // with one set of counters.
    EXPECT_EQ(size,
              T4<int32_t>(fill->output_end_.n - fill->output_begin_.n, fill->output_end_.h - fill->output_begin_.h,
                          fill->output_end_.w - fill->output_begin_.w, fill->output_end_.c - fill->output_begin_.c))
        << inst->name;
    for (int32_t n = 0; n < size.n; ++n)
      for (int32_t h = 0; h < size.h; ++h)
        for (int32_t w = 0; w < size.w; ++w)
          for (int32_t c = 0; c < size.c; ++c) {
            // Turns a box corner plus a step on each axis into a position. The same helper serves
            // both boxes, which keeps source and target in step.
            auto at = [](const T4<int32_t>& b, int32_t dn, int32_t dh, int32_t dw, int32_t dc) {
              return T4<uint32_t>(static_cast<uint32_t>(b.n + dn), static_cast<uint32_t>(b.h + dh),
                                  static_cast<uint32_t>(b.w + dw), static_cast<uint32_t>(b.c + dc));
            };
            const T4<uint32_t> s = at(fill->begin_, n, h, w, c);
            const T4<uint32_t> o = at(fill->output_begin_, n, h, w, c);
            out[Offset(oe, o.n, o.h, o.w, o.c)] = in[Offset(ie, s.n, s.h, s.w, s.c)];
          }
    // The result is stored once the whole box has been copied, so the values read during the copy
    // are not affected by it.
    values[fill->outputs[0].get()] = std::move(out);
  }
  return values;
}

// Runs cut-and-join forms: slice-fills as above and concatenations of their inputs along their
// direction, in input order.
std::map<const Tensor*, Values> RunCutsAndJoins(const std::vector<std::shared_ptr<Inst>>& insts,
                                                std::map<const Tensor*, Values> values) {
  for (const auto& inst : insts) {
    auto* join = dynamic_cast<ConcatSplitInst*>(inst.get());
    if (join == nullptr) {
      // Anything that is not a concatenation goes to the slice-fill interpreter as a list of one,
      // which also reports classes neither function knows. The map is moved in and taken back.
      values = RunSliceFills({inst}, std::move(values));
      continue;
    }
    const T4<uint32_t>& oe = join->outputs.at(0)->real_dim;
    const auto d = static_cast<uint32_t>(join->direction);
    Values out(static_cast<size_t>(oe.n) * oe.h * oe.w * oe.c, -1);
    // Where the next part begins along the joined axis. It grows by each part's length, so two
    // parts of 2 and 4 start at 0 and 2.
    uint32_t at = 0;
    for (const auto& part : join->inputs) {
      const T4<uint32_t>& pe = part->real_dim;
      const Values& in = values.at(part.get());
      for (uint32_t n = 0; n < pe.n; ++n)
        for (uint32_t h = 0; h < pe.h; ++h)
          for (uint32_t w = 0; w < pe.w; ++w)
            for (uint32_t c = 0; c < pe.c; ++c) {
              T4<uint32_t> o(n, h, w, c);
              // Only the joined axis is moved, and the other coordinates carry over unchanged.
              o.dim(d) += at;
              out[Offset(oe, o.n, o.h, o.w, o.c)] = in[Offset(pe, n, h, w, c)];
            }
      at += pe.dim(d);
    }
    EXPECT_EQ(at, oe.dim(d)) << inst->name << " fills its output along its direction";
    values[join->outputs[0].get()] = std::move(out);
  }
  return values;
}

// On a width of 6 with shift 2, the last 2 columns wrap round to the front. The tail is columns
// [4, 6) and the head [0, 4), and joining tail before head gives the rolled order.
TEST(PassTransformRollTest, FirstGenerationCutsBothPartsAndJoinsThemTailFirst) {
  auto x = MakeFeature("x", {1, 4, 6, 8});
  auto y = MakeFeature("y", {1, 4, 6, 8});
  PassFixture f(kMarchQ7, {Roll(x, y, {2}, {2})});
  pass::PassTransformRoll().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"RollTail2", "RollHead2", "RollJoin2"}));
  auto* tail = dynamic_cast<SliceFillInst*>(f.pm->insts_[0].get());
  auto* head = dynamic_cast<SliceFillInst*>(f.pm->insts_[1].get());
  auto* join = dynamic_cast<ConcatSplitInst*>(f.pm->insts_[2].get());
  ASSERT_TRUE(tail != nullptr && head != nullptr && join != nullptr);
  EXPECT_EQ(tail->inputs, (Tensors{x}));
  EXPECT_EQ(tail->begin_, T4<int32_t>(0, 0, 4, 0));
  EXPECT_EQ(tail->end_, T4<int32_t>(1, 4, 6, 8));
  // Each cut writes its own tensor from the origin, so the output box equals that tensor's full
  // shape.
  EXPECT_EQ(tail->output_begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(tail->output_end_, T4<int32_t>(1, 4, 2, 8));
  EXPECT_EQ(tail->outputs[0]->real_dim, T4<uint32_t>(1, 4, 2, 8));
  EXPECT_EQ(tail->outputs[0]->name, "RollTail2_of_roll");
  EXPECT_EQ(head->inputs, (Tensors{x}));
  EXPECT_EQ(head->begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(head->end_, T4<int32_t>(1, 4, 4, 8));
  EXPECT_EQ(head->output_begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(head->output_end_, T4<int32_t>(1, 4, 4, 8));
  EXPECT_EQ(head->outputs[0]->real_dim, T4<uint32_t>(1, 4, 4, 8));
  EXPECT_EQ(join->direction, 2);
  // The order of the inputs is what performs the roll. Head first would just rebuild x.
  EXPECT_EQ(join->inputs, (Tensors{tail->outputs[0], head->outputs[0]}));
  EXPECT_EQ(join->outputs, (Tensors{y}));
  for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst->name, "roll") << inst->name;
}

TEST(PassTransformRollTest, FirstGenerationFormGivesTheReferenceRoll) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    std::vector<int32_t> shifts;
    std::vector<uint32_t> axes;
  };
  // Shifts are taken modulo the axis length: 8 on length 6 acts as 2, -1 on length 7 as 6, and -7
  // on length 5 as 3. Shifts 2 and 3 on the same axis add up to 5. In the last case 6 on width 6
  // is a full turn, so nothing moves.
  const Case kCases[] = {
      {"width by 2", {1, 4, 6, 8}, {2}, {2}},
      {"height and width", {1, 4, 6, 8}, {3, 1}, {1, 2}},
      {"all four axes", {2, 3, 4, 5}, {1, 2, 3, 4}, {0, 1, 2, 3}},
      {"axis length plus 2", {1, 4, 6, 8}, {8}, {2}},
      {"negative shifts", {1, 7, 9, 5}, {-1, -7}, {1, 3}},
      {"the same axis twice", {1, 7, 2, 2}, {2, 3}, {1, 1}},
      {"all zero", {1, 4, 6, 8}, {0, 6}, {3, 2}},
  };
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    for (const auto& c : kCases) {
      auto x = MakeFeature("x", c.dims);
      auto y = MakeFeature("y", c.dims);
      PassFixture f(march, {Roll(x, y, c.shifts, c.axes)});
      pass::PassTransformRoll().Run(*f.pm);
      // The counter goes up once per roll, however many axes it has and however many instructions
      // come out.
      EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
      for (const auto& inst : f.pm->insts_) {
        auto* fill = dynamic_cast<SliceFillInst*>(inst.get());
        if (fill == nullptr) continue;
        // A single input and an output that starts at the origin mean that each cut stands alone,
        // without a tensor to be filled in place.
        EXPECT_EQ(fill->inputs.size(), 1u) << c.name << ": " << inst->name << " is in place with nothing";
        EXPECT_EQ(fill->output_begin_, T4<int32_t>(0, 0, 0, 0)) << c.name << ": " << inst->name;
      }
      Values in(static_cast<size_t>(c.dims.n) * c.dims.h * c.dims.w * c.dims.c);
      // Numbering the elements makes each value unique, so a misplaced element cannot be hidden by
      // an equal neighbour.
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int64_t>(i);
      const auto values = RunCutsAndJoins(f.pm->insts_, {{x.get(), in}});
      ASSERT_TRUE(values.count(y.get())) << c.name << ": Y is written";
      EXPECT_EQ(values.at(y.get()), ReferenceRoll(in, c.dims, c.shifts, c.axes)) << c.name;
      EXPECT_EQ(f.pm->insts_.back()->outputs, (Tensors{y})) << c.name;
    }
  }
}

// Shifts given per channel have to follow their channels when the channel axis is cut and joined.
TEST(PassTransformRollTest, FirstGenerationPartsKeepTheirChannelsShifts) {
  auto x = MakeFeature("x", {1, 2, 3, 5});
  // Names axis 3 as the one the five shifts below run along, one for each of the 5 channels.
  x->attributes->shift_scale_axes = {3};
  x->SetShifts({1, 2, 3, 4, 5});
  auto y = MakeFeature("y", {1, 2, 3, 5});
  auto conv = MakeTestInst(CONV, "conv", {MakeFeature("in")}, {x});
  // Axes are handled in the order given, channels first. A channel roll by 2 turns shifts 1 2 3 4
  // 5 into 4 5 1 2 3, and the later width roll must leave that order alone.
  PassFixture f(kMarchQ7A, {conv, Roll(x, y, {2, 1}, {3, 2})});
  pass::PassTransformRoll().Run(*f.pm);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"conv", "RollTail3", "RollHead3", "RollJoin3",
                                                               "RollTail2", "RollHead2", "RollJoin2"}));
  EXPECT_EQ(f.pm->insts_[1]->outputs[0]->GetShifts(), (std::vector<int8_t>{4, 5})) << "the last two channels";
  EXPECT_EQ(f.pm->insts_[2]->outputs[0]->GetShifts(), (std::vector<int8_t>{1, 2, 3})) << "the first three";
  EXPECT_EQ(f.pm->insts_[3]->outputs[0]->GetShifts(), (std::vector<int8_t>{4, 5, 1, 2, 3})) << "rolled with them";
  EXPECT_EQ(f.pm->insts_[4]->outputs[0]->GetShifts(), (std::vector<int8_t>{4, 5, 1, 2, 3})) << "a W cut keeps them";
}

// Each rolled axis gives an A and a B instruction, numbered after the axis. The pairs form a
// chain: the first reads x, the second reads the result of the first, and the last instruction
// writes y.
TEST(PassTransformRollTest, TwoAxesGiveTwoPairsInOrder) {
  auto x = MakeFeature("x", {1, 4, 6, 8});
  auto y = MakeFeature("y", {1, 4, 6, 8});
  PassFixture f(kMarchV31, {Roll(x, y, {3, 1}, {1, 2})});
  pass::PassTransformRoll().Run(*f.pm);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"RollA1", "RollB1", "RollA2", "RollB2"}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
  const auto& insts = f.pm->insts_;
  EXPECT_EQ(insts[0]->inputs, (Tensors{x}));
  EXPECT_EQ(insts[0]->outputs[0]->name, "FilledA1_of_roll");
  // B takes the tensor A has partly filled as its second input and writes the missing part into
  // it.
  EXPECT_EQ(insts[1]->inputs, (Tensors{x, insts[0]->outputs[0]}));
  EXPECT_EQ(insts[2]->inputs, (Tensors{insts[1]->outputs[0]})) << "RollA2 reads RollB1's output";
  EXPECT_EQ(insts[3]->outputs, (Tensors{y}));
  for (const auto& inst : insts) EXPECT_EQ(inst->original_inst->name, "roll") << inst->name;
}

// With shift 2 on width 6, A moves columns [0, 4) to [2, 6) and B moves the wrapped columns [4, 6)
// to [0, 2). Together the two target boxes cover the width once.
TEST(PassTransformRollTest, WorkedShiftOnWidth) {
  auto x = MakeFeature("x", {1, 4, 6, 8});
  auto y = MakeFeature("y", {1, 4, 6, 8});
  auto roll = Roll(x, y, {2}, {2});
  PassFixture f(kMarchV31, {roll});
  pass::PassTransformRoll().Run(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 2u);
  auto* a = dynamic_cast<SliceFillInst*>(f.pm->insts_[0].get());
  auto* b = dynamic_cast<SliceFillInst*>(f.pm->insts_[1].get());
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_EQ(a->begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(a->end_, T4<int32_t>(1, 4, 4, 8));
  EXPECT_EQ(a->output_begin_, T4<int32_t>(0, 0, 2, 0));
  EXPECT_EQ(a->output_end_, T4<int32_t>(1, 4, 6, 8));
  EXPECT_EQ(b->begin_, T4<int32_t>(0, 0, 4, 0));
  EXPECT_EQ(b->end_, T4<int32_t>(1, 4, 6, 8));
  EXPECT_EQ(b->output_begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(b->output_end_, T4<int32_t>(1, 4, 2, 8));
  EXPECT_EQ(b->step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(b->outputs[0], y);
  EXPECT_EQ(a->outputs[0]->name, "FilledA2_of_roll");
  EXPECT_EQ(y->attributes->temp_tensor, a->outputs[0]) << "FilledA is Y's temporary";
  EXPECT_NE(a->outputs[0]->attributes, x->attributes);
}

TEST(PassTransformRollTest, SlicesGiveTheReferenceRoll) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    std::vector<int32_t> shifts;
    std::vector<uint32_t> axes;
  };
  // Beyond the shared cases, a shift of 5 on length 5 is a full turn beside an axis that does
  // move, and two empty lists ask for no roll at all.
  const Case kCases[] = {
      {"width by 2", {1, 4, 6, 8}, {2}, {2}},
      {"height and width", {1, 4, 6, 8}, {3, 1}, {1, 2}},
      {"all four axes", {2, 3, 4, 5}, {1, 2, 3, 4}, {0, 1, 2, 3}},
      {"axis length plus 2", {1, 4, 6, 8}, {8}, {2}},
      {"one whole turn and a shift", {1, 5, 3, 2}, {5, 1}, {1, 3}},
      {"the same axis twice", {1, 7, 2, 2}, {2, 3}, {1, 1}},
      {"all zero", {1, 4, 6, 8}, {0, 6}, {3, 2}},
      {"no axes", {1, 2, 2, 2}, {}, {}},
  };
  for (const auto& c : kCases) {
    auto x = MakeFeature("x", c.dims);
    auto y = MakeFeature("y", c.dims);
    PassFixture f(kMarchV31, {Roll(x, y, c.shifts, c.axes)});
    pass::PassTransformRoll().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    Values in(static_cast<size_t>(c.dims.n) * c.dims.h * c.dims.w * c.dims.c);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int64_t>(i);
    // The interpreter rejects other classes, so the copy produced when nothing moves has to be a
    // slice-fill as well.
    const auto values = RunSliceFills(f.pm->insts_, {{x.get(), in}});
    // Asserted first because the lookup that follows would throw if y had not been written.
    ASSERT_TRUE(values.count(y.get())) << c.name << ": Y is written";
    EXPECT_EQ(values.at(y.get()), ReferenceRoll(in, c.dims, c.shifts, c.axes)) << c.name;
    EXPECT_EQ(f.pm->insts_.back()->outputs, (Tensors{y})) << c.name;
  }
}

// With both shifts zero there is no part to wrap, but y still needs a writer. A move from x
// supplies it, and the instruction that makes x keeps x as its output.
TEST(PassTransformRollTest, NothingToRollBecomesAMove) {
  auto x = MakeFeature("x", {1, 4, 6, 8});
  auto y = MakeFeature("y", {1, 4, 6, 8});
  auto before = MakeTestInst(CONV, "before", {MakeFeature("in")}, {x});
  PassFixture f(kMarchV31, {before, Roll(x, y, {0, 0}, {1, 2})});
  pass::PassTransformRoll().Run(*f.pm);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"before", "Inserted_Move_x"}));
  EXPECT_EQ(before->outputs[0], x) << "no other instruction gets Y";
  EXPECT_EQ(f.pm->insts_[1]->inputs, (Tensors{x}));
  EXPECT_EQ(f.pm->insts_[1]->outputs, (Tensors{y}));
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

TEST(PassTransformRollDeathTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<int32_t> shifts;
    std::vector<uint32_t> axes;
    std::string message;
  };
  // Valid axes are 0 to 3, so 4 is refused even with a shift of zero. In the last message the -1
  // stands in the width place, matching axis 2. The texts go through InternalError so that their
  // full stops are matched literally.
  const Case kCases[] = {
      {"lengths differ", {1, 2}, {1}, InternalError("roll's shifts.size == dims.size")},
      {"axis 4", {0}, {4}, InternalError("invalid dim for roll inst, expect dim < 4, but get 4")},
      {"negative shift", {-1}, {2}, InternalError("0x0x-1x0 can not be cast to unsigned T4")},
  };
  for (const auto& c : kCases) {
    PassFixture f(kMarchV31, {Roll(MakeFeature("x", {1, 4, 6, 8}), MakeFeature("y", {1, 4, 6, 8}), c.shifts, c.axes)});
    EXPECT_DEATH(pass::PassTransformRoll().Run(*f.pm), c.message) << c.name;
  }
  // The first generation takes a negative shift modulo the axis length, and refuses the rest alike.
  for (const auto& c : kCases) {
    // A shift of -1 is valid on this target, so expecting a refusal here would fail.
    if (c.shifts == std::vector<int32_t>{-1}) continue;
    PassFixture f(kMarchQ7, {Roll(MakeFeature("x", {1, 4, 6, 8}), MakeFeature("y", {1, 4, 6, 8}), c.shifts, c.axes)});
    EXPECT_DEATH(pass::PassTransformRoll().Run(*f.pm), c.message) << c.name << " on the first generation";
  }
  // The input has no dimensions set, so there is no axis length to reduce the shift by or to cut
  // at.
  PassFixture f(kMarchV31, {Roll(Tensor::CreateFeature("x", ELEMENT_TYPE_INT8), MakeFeature("y"), {1}, {2})});
  EXPECT_DEATH(pass::PassTransformRoll().Run(*f.pm), InternalError("should SetRealDimVectorAndMapper first"));
}

}  // namespace
}  // namespace qxdk::testing
