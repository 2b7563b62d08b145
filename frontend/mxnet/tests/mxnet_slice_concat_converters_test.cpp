// The pad, reorder, slice, concat and split converters.
#include <gtest/gtest.h>

#include "frontend/mxnet/mxnet_converter_support.h"
#include "frontend/mxnet/mxnet_converters.h"
#include "frontend/mxnet/mxnet_slice_concat_messages.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "mxnet_converter_fixture.h"

namespace qxdk {
namespace {

using nlohmann::json;
using testing::kMxnetCorrupted;
using testing::kMxnetUnsupported;
using testing::MakeMxnetFixture;
namespace text = mxnet_slice_concat_text;

// pad_width holds a before and after pair for each axis in layout order, while the instruction
// stores its lists as N, H, W, C. For NCHW the pairs are C (1, 2) and H (3, 4), so the before list
// is {0, 3, 0, 1}. For NHWC the order already matches and the list is {0, 1, 3, 0}.
TEST(MxnetPadTest, PadListsInDirectionOrder) {
  struct Case {
    const char* layout;
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
  };
  // The second pair belongs to C in NCHW, to H in NHWC.
  const Case kCases[] = {{"NHWC", {0, 1, 3, 0}, {0, 2, 4, 0}}, {"NCHW", {0, 3, 0, 1}, {0, 4, 0, 2}}};
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture(
        {"x"}, {0}, "Pad", "p", {0},
        {{"mode", "edge"}, {"pad_width", "(0, 0, 1, 2, 3, 4, 0, 0)"}, {"layout", c.layout}, {"constant_value", "0x3"}});
    const auto pad = std::dynamic_pointer_cast<PadInst>(ConvertMxnetPad(f.nodes, f.layer, f.table));
    EXPECT_EQ(pad->pad_before_, c.before) << c.layout;
    EXPECT_EQ(pad->pad_after_, c.after) << c.layout;
    EXPECT_EQ(pad->pad_mode_, 1) << c.layout;
    // constant_value is stored even though the mode is edge, and hexadecimal text is accepted.
    EXPECT_EQ(pad->pad_value_, 3) << c.layout;
  }
}

TEST(MxnetReorderUpscaleTest, OrderTypes) {
  // A null order means the attribute is left out, which gives mode 2; "type1" gives 4. The first
  // element spells out its type because the second, a bare braced pair, has none to deduce.
  for (const auto& [order, mode] : {std::pair<const char*, int32_t>{nullptr, 2}, {"type1", 4}}) {
    json attr = {{"layout", "NHWC"}, {"factor", "3"}};
    if (order != nullptr) attr["order_type"] = order;
    auto f = MakeMxnetFixture({"x"}, {0}, "reorder_upscale", "r", {0}, attr);
    const auto reshape = std::dynamic_pointer_cast<ReshapeInst>(ConvertMxnetReorderUpscale(f.nodes, f.layer, f.table));
    EXPECT_EQ(reshape->reshape_mode_, mode);
    // The single factor attribute fills both directions.
    EXPECT_EQ(reshape->factor_h_, 3u);
    EXPECT_EQ(reshape->factor_w_, 3u);
  }
}

TEST(MxnetSliceTest, Windows) {
  struct Case {
    const char* name;
    const char* op;
    json attr;
    // Axes that the attributes don't mention begin at 0, end at -1 and step by 1.
    T4<int32_t> begin;
    T4<int32_t> end;
    T4<int32_t> step;
  };
  // An axis of -1 counts back from four axes and means 3, so begin 2 lands in the last slot. An
  // end of -1 is kept as it is. The "slice" lists may be shorter than four and use either kind of
  // bracket: "(None, 2)" becomes {0, 2, 0, 0}, with None read as the default, and "[1, 1, 2]"
  // becomes {1, 1, 2, 1}.
  const Case kCases[] = {
      {"slice_axis",
       "slice_axis",
       {{"axis", "2"}, {"begin", "3"}, {"end", "7"}},
       {0, 0, 3, 0},
       {-1, -1, 7, -1},
       {1, 1, 1, 1}},
      {"slice_axis axis -1, end -1",
       "slice_axis",
       {{"axis", "-1"}, {"begin", "2"}, {"end", "-1"}},
       {0, 0, 0, 2},
       {-1, -1, -1, -1},
       {1, 1, 1, 1}},
      {"slice", "slice", {{"begin", "(None, 2)"}, {"step", "[1, 1, 2]"}}, {0, 2, 0, 0}, {-1, -1, -1, -1}, {1, 1, 2, 1}},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture({"x"}, {0}, c.op, "s", {0}, c.attr);
    // Wrapped in a string so that the text is compared and not the two pointers.
    const auto inst = std::string(c.op) == "slice" ? ConvertMxnetSlice(f.nodes, f.layer, f.table)
                                                   : ConvertMxnetSliceAxis(f.nodes, f.layer, f.table);
    const auto slice = std::dynamic_pointer_cast<SliceFillInst>(inst);
    ASSERT_NE(slice, nullptr) << c.name;
    EXPECT_EQ(slice->begin_, c.begin) << c.name;
    EXPECT_EQ(slice->end_, c.end) << c.name;
    EXPECT_EQ(slice->step_, c.step) << c.name;
    // Not driven by any attribute in these rows: it is -1 in all four slots even when an end is
    // given.
    EXPECT_EQ(slice->output_end_, T4<int32_t>(-1, -1, -1, -1)) << c.name;
  }
}

TEST(MxnetSliceConcatTest, Directions) {
  struct Case {
    const char* name;
    const char* op;
    json attr;
    // Without __predict__ this is the axis itself, with -1 counted back from four to 3. The two
    // __predict__ rows fit a move from NCHW to NHWC positions: axis 3 (W) becomes 2 and the
    // default axis 1 (C) becomes 3.
    int32_t direction;
    size_t outputs;
  };
  // pass_shift matters for Concat: "false" in lower case passes in the row with __predict__, while
  // "False" and a missing attribute are refused in the failure table. The split row needs no such
  // attribute.
  const Case kCases[] = {
      {"concat default", "Concat", {{"pass_shift", "True"}}, 1, 1},
      {"concat dim -1", "Concat", {{"pass_shift", "True"}, {"dim", "-1"}}, 3, 1},
      {"concat dim -1, __predict__", "Concat", {{"pass_shift", "false"}, {"dim", "-1"}, {"__predict__", "True"}}, 2, 1},
      {"split default, __predict__", "SliceChannel", {{"num_outputs", "3"}, {"__predict__", "1"}}, 3, 3},
  };
  for (const Case& c : kCases) {
    auto f = MakeMxnetFixture({"x", "y"}, {0, 1}, c.op, "j", {0, 1}, c.attr);
    // One converter handles both directions; the last argument is 1 to concatenate and 0 to split.
    const auto inst = std::dynamic_pointer_cast<ConcatSplitInst>(
        ConvertMxnetSliceConcat(f.nodes, f.layer, f.table, std::string(c.op) == "Concat" ? 1 : 0));
    ASSERT_NE(inst, nullptr) << c.name;
    EXPECT_EQ(inst->direction, c.direction) << c.name;
    // Fatal on a mismatch, because the name checks index the outputs.
    ASSERT_EQ(inst->outputs.size(), c.outputs) << c.name;
    // The sizes are left at zero, with one entry for each output, so a concat still has a list of
    // one.
    EXPECT_EQ(inst->split_size_, std::vector<int32_t>(c.outputs, 0)) << c.name;
    // Several outputs get their index appended to the name, as in "j_output2"; a single output has
    // no number.
    if (c.outputs == 3) {
      EXPECT_EQ(inst->outputs[2]->name, "j_output2") << c.name;
    }
    if (c.outputs == 1) {
      EXPECT_EQ(inst->outputs[0]->name, "j_output") << c.name;
    }
  }
}

TEST(MxnetSliceConcatConvertersTest, Failures) {
  auto pad = [](json attr) { return [=] { return MakeMxnetFixture({"x"}, {0}, "Pad", "p", {0}, attr); }; };
  // Only "x" is read. Passing an empty list for produced takes away its tensor, which the last
  // Concat row uses.
  auto one = [](const char* op, json attr, std::vector<uint32_t> produced = {0}) {
    return [=] { return MakeMxnetFixture({"x", "y"}, produced, op, "s", {0}, attr); };
  };
  // Valid widths that pad only the third axis by 1 on each side, so the rows using them fail on
  // another attribute.
  const std::string widths = "(0, 0, 0, 0, 1, 1, 0, 0)";
  // The reflect row has no pad_width yet reports the mode, so the mode is checked first. For
  // slice_axis an end of -1 is allowed but -2 is not, and a begin of -1 is refused. Axis bounds
  // follow from four axes: 4 is too high and -5 too low. Messages quote the text as it was split
  // at the comma, so " -3" keeps its leading space. Rows whose message begins with "ERROR:" carry
  // no corrupted or unsupported prefix but still expect 2.
  testing::ExpectMxnetFailures(
      {
          {"pad count",
           [] {
             // Lists the same variable twice, since the check counts entries and not distinct
             // inputs.
             return MakeMxnetFixture({"x"}, {0}, "Pad", "p", {0, 0}, json::object());
           },
           2, kMxnetCorrupted + "Layer \"p\": " + text::kPadCount + "2"},
          {"pad without mode", pad({{"pad_width", widths}}), 2, kMxnetCorrupted + text::MissingMode("p")},
          {"pad mode reflect", pad({{"mode", "reflect"}}), 1,
           kMxnetUnsupported + text::OtherPadMode("p", "\"reflect\"")},
          {"pad without widths", pad({{"mode", "constant"}}), 2, kMxnetCorrupted + text::MissingPadWidth("p")},
          {"pad 6 widths", pad({{"mode", "constant"}, {"pad_width", "(0, 0, 1, 1, 1, 1)"}}), 2,
           kMxnetCorrupted + text::PadWidthCount("p")},
          {"pad negative", pad({{"mode", "constant"}, {"pad_width", "(0, 0, -1, 1, 1, 1, 0, 0)"}}), 1,
           kMxnetUnsupported + text::NegativePad("p")},
          {"pad W in NCHW", pad({{"mode", "constant"}, {"pad_width", "(0, 0, 0, 0, 0, 0, 1, 1)"}}), 1,
           kMxnetUnsupported + text::PaddedNC("p")},
          {"pad layout", pad({{"mode", "constant"}, {"pad_width", widths}, {"layout", "NCWH"}}), 1,
           kMxnetUnsupported + text::PadLayout("p", "NCWH")},
          {"reorder count", [] { return MakeMxnetFixture({"x"}, {0}, "reorder_upscale", "r", {}, json::object()); }, 2,
           kMxnetCorrupted + "Layer \"r\": " + text::kReorderCount + "0"},
          {"reorder layout", one("reorder_upscale", {{"factor", "2"}}), 1, kMxnetUnsupported + text::kReorderLayout},
          {"reorder order type", one("reorder_upscale", {{"factor", "2"}, {"layout", "NHWC"}, {"order_type", "x"}}), 1,
           kMxnetUnsupported + text::OrderType("x")},
          {"slice count",
           [] {
             return MakeMxnetFixture({"x"}, {0}, "slice", "s", {0, 0}, json::object());
           },
           2, kMxnetCorrupted + text::SliceCount("s", 2)},
          {"slice_axis without end", one("slice_axis", {{"axis", "1"}, {"begin", "0"}}), 2,
           kMxnetCorrupted + text::SliceAxisMissing("s", "end")},
          {"slice_axis without axis", one("slice_axis", {{"begin", "0"}}), 2,
           kMxnetCorrupted + text::SliceAxisMissing("s", "axis")},
          {"slice_axis begin -1", one("slice_axis", {{"axis", "1"}, {"begin", "-1"}, {"end", "-1"}}), 1,
           kMxnetUnsupported + text::SliceAxisNegative("s")},
          {"slice_axis end -2", one("slice_axis", {{"axis", "1"}, {"begin", "0"}, {"end", "-2"}}), 1,
           kMxnetUnsupported + text::SliceAxisNegative("s")},
          {"slice_axis axis 4", one("slice_axis", {{"axis", "4"}, {"begin", "0"}, {"end", "1"}}), 2,
           "ERROR: index exceed array size, 4 >= 4"},
          {"slice five values", one("slice", {{"begin", "(0,0,0,0,0)"}}), 2,
           kMxnetCorrupted + "Layer \"s\": begin (0,0,0,0,0) has more than 4 values"},
          {"slice negative", one("slice", {{"end", "(1, -3)"}}), 2,
           kMxnetCorrupted + "Layer \"s\": end value \" -3\" is not an unsigned 32-bit number"},
          {"slice bracket", one("slice", {{"step", "1, 2"}}), 2, "ERROR: invalid sequence: 1, 2"},
          {"concat pass_shift False", one("Concat", {{"pass_shift", "False"}}), 1,
           kMxnetUnsupported + text::PassShift("s")},
          {"concat without pass_shift", one("Concat", json::object()), 1, kMxnetUnsupported + text::PassShift("s")},
          {"concat dim -5", one("Concat", {{"pass_shift", "True"}, {"dim", "-5"}}), 2,
           "ERROR: index exceed array size, -5 vs 4"},
          {"concat input without tensor", one("Concat", {{"pass_shift", "True"}}, {}), 2,
           kMxnetCorrupted + "Layer \"s\": input 0 (\"x\") has no tensor"},
      },
      [](const json& nodes, uint32_t node, MxnetTensorTable& table) {
        // The node's operator name selects the converter. SliceChannel has no branch because no
        // row uses it, and a split row would also need 0 as the last argument.
        const std::string op = nodes[node]["op"];
        if (op == "Pad") ConvertMxnetPad(nodes, node, table);
        if (op == "reorder_upscale") ConvertMxnetReorderUpscale(nodes, node, table);
        if (op == "slice") ConvertMxnetSlice(nodes, node, table);
        if (op == "slice_axis") ConvertMxnetSliceAxis(nodes, node, table);
        if (op == "Concat") ConvertMxnetSliceConcat(nodes, node, table, 1);
      });
}

}  // namespace
}  // namespace qxdk
