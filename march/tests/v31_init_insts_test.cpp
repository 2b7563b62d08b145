// The second generation's initialisation instructions and its SRAM fill.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/v31_config.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

// The convolution parameter encoding belongs to another part of the configuration; this double
// records the call. "V3S" is set up as the factory does: it compiles as "V31" with 512 slices.
class InitTestConfig : public V31Config {
 public:
  // The base constructor sees the code as passed; the body then overwrites three fields for
  // kMarchV3S alone. For the other codes they stay as V31Config set them.
  explicit InitTestConfig(uint32_t code) : V31Config(code) {
    if (code == kMarchV3S) {
      march = kMarchV31;
      slice_num = 512;
      slice_height = 1024;
    }
  }
  // Leaves conv untouched and appends its name, so encoded shows which convolutions were passed on
  // and in what order.
  void EncodeConvQuantiParams(Inst& conv) const override { encoded.push_back(conv.name); }
  // Mutable because the override that appends to it is const. Names pile up over the life of a
  // config, so a test needs a fresh one before comparing.
  mutable std::vector<std::string> encoded;
};

// Expected values of one march, written as literals so that they don't depend on the configuration
// under test. block_bytes is one block of feature_layout: 2 x 16 x 8 = 256 for LAYOUT_NCWH_2H16W8C
// and 2 x 8 x 8 = 128 for LAYOUT_NCWH_2H8W8C.
struct MarchRow {
  const char* name;
  uint32_t code;
  uint32_t slices;
  bool two_modules;
  uint32_t group_width;  ///< W32
  uint32_t feature_layout;
  uint32_t normal_weight_layout;
  uint32_t corr_input_layout;
  uint32_t copy_slices;  ///< slices per copy of the SRAM fill
  uint32_t block_bytes;
};

const MarchRow kRows[] = {
    {"doraq", kMarchV31, 768, true, 32, LAYOUT_NCWH_2H16W8C, LAYOUT_NCWH_32N8C, LAYOUT_NHCW_256W, 32, 256},
    {"doraq-e", kMarchV3E, 256, false, 16, LAYOUT_NCWH_2H8W8C, LAYOUT_NCWH_16N8C, LAYOUT_NHCW_128W, 16, 128},
    {"doraq-k317-03", kMarchV3S, 512, true, 32, LAYOUT_NCWH_2H16W8C, LAYOUT_NCWH_32N8C, LAYOUT_NHCW_256W, 32, 256},
};

// Drops the LOAD and SLICE_FILL instructions and keeps the rest in their order, so the units can
// be compared without knowing how many copies the SRAM fill of a march needs.
std::vector<std::string> UnitNames(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) {
    if (inst->GetType() != LOAD && inst->GetType() != SLICE_FILL) names.push_back(inst->name);
  }
  return names;
}

// Returns the first match. A missing name adds a failure without stopping the test and falls back
// to the first instruction, because a reference has to refer to something; the list must therefore
// not be empty.
const Inst& Named(const std::vector<std::shared_ptr<Inst>>& insts, const std::string& name) {
  for (const auto& inst : insts) {
    if (inst->name == name) return *inst;
  }
  ADD_FAILURE() << "no Inst " << name;
  return *insts.front();
}

TEST(V31InitInstsTest, UnitsInOrder) {
  for (const MarchRow& row : kRows) {
    const InitTestConfig config(row.code);
    ASSERT_EQ(config.slice_num, row.slices) << row.name;
    const std::vector<std::shared_ptr<Inst>> insts = config.CreateInitInsts(std::vector<uint8_t>{0x5a, 0x0f}, 4);
    std::vector<std::string> want = {"init_conv_dws1_conva",
                                     "init_conv_dws1_convb",
                                     "init_conv_nms1_conva",
                                     "init_conv_nms1_convb",
                                     "init_lut",
                                     "init_pool",
                                     "init_corr"};
    if (!row.two_modules) want = {"init_conv_dws1_conva", "init_conv_nms1_conva", "init_lut", "init_pool", "init_corr"};
    EXPECT_EQ(UnitNames(insts), want) << row.name;
    // The fill comes first, named from the pattern's bytes.
    EXPECT_EQ(insts.front()->name, "load_init_inst_5a0f") << row.name;
    for (const auto& inst : insts) EXPECT_EQ(inst->pe_number, 255) << row.name << " " << inst->name;
    // The expected names start with the convolutions, so cutting the list to 4 (two modules) or 2
    // (one module) leaves the instructions whose parameters have to be encoded; the table, pooling
    // and correlation must not reach the encoder.
    std::vector<std::string> convs = want;
    convs.resize(row.two_modules ? 4 : 2);
    EXPECT_EQ(config.encoded, convs) << row.name;
  }
}

TEST(V31InitInstsTest, PlacesByFractionsOfTheSlices) {
  for (const MarchRow& row : kRows) {
    const InitTestConfig config(row.code);
    const auto insts = config.CreateInitInsts(std::vector<uint8_t>{0}, 1);
    const uint32_t s = row.slices;
    const Inst& dws = Named(insts, "init_conv_dws1_conva");
    const Inst& nms = Named(insts, "init_conv_nms1_conva");
    const Inst& lut = Named(insts, "init_lut");
    struct Place {
      const char* what;
      const Tensor* tensor;
      uint32_t slice;
    };
    // Start slices are fractions of the total, so one table serves the three marches. With 256
    // slices they are 0, 32, 96, 128, 192, 192 and 224. The output and the fused table both start
    // at 3/4.
    const Place kPlaces[] = {
        {"feature", dws.inputs[0].get(), 0},         {"depthwise weight", dws.inputs[1].get(), s / 8},
        {"bias", dws.inputs[2].get(), 3 * s / 8},    {"lookup table", lut.inputs.back().get(), s / 2},
        {"output", dws.outputs[0].get(), 3 * s / 4}, {"fused table", dws.inputs.back().get(), 3 * s / 4},
        {"sumin", nms.inputs[3].get(), 7 * s / 8},
    };
    for (const Place& p : kPlaces) {
      EXPECT_EQ(p.tensor->sram_range.slice_id, p.slice) << row.name << " " << p.what;
      EXPECT_EQ(p.tensor->sram_position.slice_id, static_cast<int32_t>(p.slice)) << row.name << " " << p.what;
    }
    EXPECT_EQ(dws.inputs[0]->sram_range.slice_width, row.group_width) << row.name;
    // The fused table's size is slice_height times 1/128 of the slices: 1024 x 512 / 128 = 4096 on
    // "V3S".
    EXPECT_EQ(dws.inputs.back()->sram_range.size, config.slice_height * s / 128) << row.name;
  }
  // The fractions at 768 slices.
  const InitTestConfig doraq(kMarchV31);
  // Literal numbers check the fractions themselves, and the convolution taken is the convb one, so
  // the second module is shown to use the same places as the first.
  const auto insts = doraq.CreateInitInsts(std::vector<uint8_t>{0}, 1);
  const Inst& nms = Named(insts, "init_conv_nms1_convb");
  EXPECT_EQ(nms.inputs[1]->sram_range.slice_id, 96);
  EXPECT_EQ(nms.inputs[2]->sram_range.slice_id, 288);
  EXPECT_EQ(Named(insts, "init_lut").inputs.back()->sram_range.slice_id, 384);
  EXPECT_EQ(nms.outputs[0]->sram_range.slice_id, 576);
  EXPECT_EQ(nms.inputs[3]->sram_range.slice_id, 672);
}

TEST(V31InitInstsTest, UnitsAndLayouts) {
  for (const MarchRow& row : kRows) {
    const InitTestConfig config(row.code);
    const auto insts = config.CreateInitInsts(std::vector<uint8_t>{0}, 1);
    const auto& dws = static_cast<const ConvInst&>(Named(insts, "init_conv_dws1_conva"));
    EXPECT_EQ(dws.conv_type, DEPTHWISE) << row.name;
    EXPECT_EQ(dws.conv_selector, CONV_A) << row.name;
    EXPECT_EQ(dws.inputs[0]->GetLayout(), row.feature_layout) << row.name;
    EXPECT_EQ(dws.inputs[1]->GetLayout(), static_cast<uint32_t>(LAYOUT_NCWH_4G8N)) << row.name;
    EXPECT_EQ(dws.inputs[2]->GetLayout(), static_cast<uint32_t>(LAYOUT_NCHW_8N4C)) << row.name;
    EXPECT_EQ(dws.inputs.back()->GetLayout(), static_cast<uint32_t>(LAYOUT_NHWC_32C)) << row.name;
    EXPECT_EQ(dws.inputs.back()->GetRealDimVector(), std::vector<uint32_t>{76});
    ASSERT_NE(dws.lut_attr, nullptr);
    EXPECT_EQ(dws.lut_attr->GetKind(), 3);
    EXPECT_EQ(dws.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 8, 32, 8}));
    const auto& nms = static_cast<const ConvInst&>(Named(insts, "init_conv_nms1_conva"));
    EXPECT_EQ(nms.conv_type, NORMAL) << row.name;
    EXPECT_EQ(nms.inputs[1]->GetLayout(), row.normal_weight_layout) << row.name;
    EXPECT_EQ(nms.inputs[1]->GetRealDim(), T4<uint32_t>(32, 5, 5, 160));
    if (row.two_modules) {
      EXPECT_EQ(static_cast<const ConvInst&>(Named(insts, "init_conv_nms1_convb")).conv_selector, CONV_B);
    }
    const auto& corr = static_cast<const CorrelationInst&>(Named(insts, "init_corr"));
    EXPECT_EQ(corr.inputs[0]->GetLayout(), row.corr_input_layout) << row.name;
    EXPECT_EQ(corr.inputs[1]->GetRealDim(), T4<uint32_t>(1, 5, 258, 8));
    EXPECT_EQ(corr.mode, 2);
    // The correlation output is a view over half the columns of its parent: 128 of 256.
    EXPECT_EQ(corr.outputs[0]->GetRealDim(), T4<uint32_t>(1, 3, 128, 9));
    EXPECT_EQ(corr.outputs[0]->GetParent()->GetRealDim(), T4<uint32_t>(1, 3, 256, 9));
    EXPECT_EQ(corr.inputs.back()->GetParent()->GetElementType(), ELEMENT_TYPE_INT32);
    EXPECT_EQ(Named(insts, "init_lut").inputs.size(), 2u) << "the encoded table after the feature";
  }
  // An empty pattern has no byte to repeat, so the call must abort.
  EXPECT_DEATH(InitTestConfig(kMarchV31).CreateInitInsts(std::vector<uint8_t>{}, 1), "internal error");
}

TEST(V31SramInitTest, CopiesCoverEverySliceGroup) {
  for (const MarchRow& row : kRows) {
    const InitTestConfig config(row.code);
    std::vector<std::shared_ptr<Inst>> insts;
    config.AppendSramInitInsts(&insts, 1, "init_inst_ab", {1, 2, 3});
    // One load of the block and one copy for each group of slices: 1 + 768 / 32 = 25, 1 + 256 / 16
    // = 17 and 1 + 512 / 32 = 17.
    ASSERT_EQ(insts.size(), 1 + row.slices / row.copy_slices) << row.name;
    const Tensor& block = *insts[0]->outputs.at(0);
    EXPECT_EQ(insts[0]->name, "load_init_inst_ab");
    const std::vector<int8_t>& data = block.GetData<int8_t>();
    ASSERT_EQ(data.size(), row.block_bytes) << row.name;
    // Byte i holds value i % 3, so byte 4 holds the second value. The last byte of a 256-byte
    // block is 255 % 3 = 0, giving 1; with 128 bytes it is 127 % 3 = 1, giving 2.
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[4], 2);
    EXPECT_EQ(data.back(), row.block_bytes % 3 == 1 ? 1 : 2) << row.name << ": the values repeat from the start";
    EXPECT_EQ(block.GetLayout(), row.feature_layout) << row.name;
    // Index 2 is the second copy, after the load and the first copy; it targets the slices that
    // start one group further on.
    const auto& copy = static_cast<const SliceFillInst&>(*insts[2]);
    EXPECT_EQ(copy.name, "copy_init_inst_ab_to_slice" + std::to_string(row.copy_slices)) << row.name;
    // A source step of 0 in h keeps reading the same place of the loaded block while the target
    // runs on, which is how one small block fills 2 * slice_height rows.
    EXPECT_EQ(copy.step_, T4<int32_t>(1, 0, 1, 1));
    EXPECT_EQ(copy.work_mode_, 6);
    const Tensor& target = *copy.outputs.at(0);
    EXPECT_EQ(target.name, "init_inst_ab_to_slice" + std::to_string(row.copy_slices));
    EXPECT_EQ(target.sram_position.slice_id, static_cast<int32_t>(row.copy_slices));
    EXPECT_EQ(target.sram_range.slice_width, row.copy_slices);
    EXPECT_EQ(target.GetRealDim().h, 2 * config.slice_height);
  }
  const InitTestConfig config(kMarchV31);
  std::vector<std::shared_ptr<Inst>> insts;
  EXPECT_DEATH(config.AppendSramInitInsts(&insts, 0, "x", {1}), "internal error");
}

TEST(V31SramInitTest, LongPatternIsCutOnceWarned) {
  // The warning goes out once per process, so a child process gives a fresh start whatever ran
  // before, and its output can be searched. The result comes back as the exit code, 0 or 5.
  const ChildResult child = RunInChild([] {
    const InitTestConfig config(kMarchV3E);
    std::vector<std::shared_ptr<Inst>> insts;
    std::vector<uint8_t> values(300);
    // The values wrap after 255, but the first 128 are 0 to 127; byte 127 holding 127 shows that
    // the front of the pattern was kept and its tail cut.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
    config.AppendSramInitInsts(&insts, 1, "a", values);
    config.AppendSramInitInsts(&insts, 1, "b", values);
    const std::vector<int8_t>& data = insts[0]->outputs[0]->GetData<int8_t>();
    std::exit(data.size() == 128 && data[127] == 127 ? 0 : 5);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(CountOccurrences(child.output,
                             "WARNING: Currently only supports maximum sram init_unit=128 but given "
                             "init_unit=300 Extra init values will be discarded\n"),
            1);
}

}  // namespace
}  // namespace qxdk
