// The registers a function call must set for the loads of model inputs and the stores of model
// outputs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/make_march_config.h"
#include "march/march_config_common.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

// Arguments left out stay zero and still take part in the comparison, so Req(2, 0) matches a
// requirement whose second value is 0 as well.
RegisterRequirement Req(int32_t kind, uint32_t index = 0, uint32_t value = 0) {
  RegisterRequirement r;
  r.kind = kind;
  r.values[0] = index;
  r.values[1] = value;
  return r;
}

// Builds a feature marked as a model input in DDR region 1. The index comes back as the first
// value of the expected requirements, and the death test passes -1 to stand for an input that was
// never numbered.
std::shared_ptr<Tensor> MakeModelInput(int32_t index, const T4<uint32_t>& dims, uint32_t layout = LAYOUT_NHWC_NATIVE) {
  auto t = MakeFeature("image", dims, ELEMENT_TYPE_INT8, layout);
  t->attributes->region = kFeatureModelInput;
  t->attributes->located_region = 1;
  t->attributes->input_index = index;
  return t;
}

// Spells out kind and both values in the set's own order, so that a failed comparison shows which
// requirement is missing or extra.
std::string Describe(const std::set<RegisterRequirement>& set) {
  std::string text;
  for (const RegisterRequirement& r : set) {
    text +=
        "(" + std::to_string(r.kind) + ", " + std::to_string(r.values[0]) + ", " + std::to_string(r.values[1]) + ")";
  }
  return text;
}

TEST(GetRequiredRegistersTest, LoadsAndStoresOfModelTensors) {
  struct Case {
    const char* name;
    // A factory rather than a finished Inst: the table is walked once per march, and each query
    // gets a freshly built Inst and tensors, so nothing one march changes can leak into the next.
    std::function<std::shared_ptr<Inst>()> make;
    std::set<RegisterRequirement> want;
  };
  const Case kCases[] = {
      {"load of a model input: one base per batch element",
       [] {
         auto load = MakeLoadInst("load", MakeModelInput(2, {6, 4, 4, 8}));
         // One batch element starting at N 3 is written, so the expected requirement is kind 1,
         // input 2, element 3.
         load->SetOutputWrittenRoi(Roi({3, 0, 0, 0}, {1, 4, 4, 8}));
         return load;
       },
       {Req(1, 2, 3)}},
      {"load of a model input with a six-entry dimension vector",
       [] {
         auto input = MakeModelInput(2, {6, 4, 4, 8});
         // The four-entry vector set by the helper is dropped before the six-entry mapper goes in.
         // The leading 1, 2 and 3 multiply to the same 6 batch elements, and the written region is
         // that of the case above, yet the expected second value is 0 instead of 3: the length of
         // the vector decides whether the batch element counts.
         input->ResetRealDimAndVectorAndMapper();
         input->SetDefaultDimVectorMapper(6, true);
         input->SetRealDimVector({1, 2, 3, 4, 4, 8});
         auto load = MakeLoadInst("load", input);
         load->SetOutputWrittenRoi(Roi({3, 0, 0, 0}, {1, 4, 4, 8}));
         return load;
       },
       {Req(1, 2, 0)}},
      {"load into a view of a model input reads the root's dimension vector",
       [] {
         auto input = MakeModelInput(1, {2, 4, 4, 8});
         // The view starts at N 1 of a two-element root. The root has four entries, so the
         // requirement keeps the batch element, here 1.
         auto load = MakeLoadInst("load", input->CreateChild(Roi({1, 0, 0, 0}, {1, 4, 4, 8})));
         load->SetOutputWrittenRoi(Roi({1, 0, 0, 0}, {1, 4, 4, 8}));
         return load;
       },
       {Req(1, 1, 1)}},
      {"store of model output 0",
       [] {
         auto out = MakeFeature("result", {1, 4, 4, 8});
         out->attributes->region = kFeatureModelOutput;
         out->attributes->located_region = 2;
         out->attributes->output_index = 0;
         return std::static_pointer_cast<Inst>(MakeInst<StoreInst>("store", out));
       },
       {Req(2, 0)}},
      {"store of an ordinary DDR tensor",
       [] {
         auto spill = MakeFeature("spill", {1, 4, 4, 8});
         // Neither an input nor an output index is set here; for region 3 the requirement carries
         // 0. In this table the kind equals the located region: 1 for inputs, 2 for outputs, 3
         // here.
         spill->attributes->located_region = 3;
         return std::static_pointer_cast<Inst>(MakeInst<StoreInst>("store", spill));
       },
       {Req(3, 0)}},
      {"resizer-fed load of a three-channel input",
       [] {
         auto input = MakeModelInput(0, {1, 16, 16, 3});
         // Apart from this source the tensor is a numbered model input like those above, but with
         // three channels and the resizer as its source the expected set is empty.
         input->attributes->input_source = kInputFromResizer;
         return std::static_pointer_cast<Inst>(MakeLoadInst("load", input));
       },
       {}},
      {"other Insts need no register", [] { return march_test::MakeConv({}); }, {}},
  };
  // Both marches must give the same answers, so one table of expected sets serves the two.
  for (const char* march_name : {"velna", "velna2"}) {
    auto march = MakeMarchConfig(std::string(march_name) == "velna" ? kMarchQ7 : kMarchQ7A);
    for (const Case& c : kCases) {
      const auto got = march->GetRequiredRegisters(*c.make());
      EXPECT_EQ(got, c.want) << march_name << ": " << c.name << ": got " << Describe(got);
    }
  }
}

TEST(GetRequiredRegistersTest, PyramidInputGetsLineAddressesPerBatchElementOfTheBlock) {
  auto march = MakeMarchConfig(kMarchQ7A);
  // Set before the query, because the expected set below holds the extra pyramid kinds as well as
  // the bases.
  march->pyramid_extra_registers = true;
  // Blocks of two batch elements: the region at N 4 covers elements 4 and 5.
  auto input = MakeModelInput(5, {8, 16, 16, 3}, LAYOUT_NCHW_2N32C);
  input->attributes->input_source = kInputFromPyramid;
  auto load = MakeLoadInst("load", input);
  // Kinds 8 and 9 are expected once per covered batch element, with 4 and 5 as second value. Kinds
  // 10 and 11 name the input alone, so they appear once each, giving six requirements for two
  // elements.
  load->SetOutputWrittenRoi(Roi({4, 0, 0, 0}, {2, 16, 16, 3}));
  const std::set<RegisterRequirement> want = {Req(8, 5, 4), Req(8, 5, 5), Req(10, 5),
                                              Req(9, 5, 4), Req(9, 5, 5), Req(11, 5)};
  const auto got = march->GetRequiredRegisters(*load);
  EXPECT_EQ(got, want) << Describe(got);
}

TEST(GetRequiredRegistersTest, NativeModelInputOfTheSecondGenerationGetsItsRowWidth) {
  // 4 channels x 1 byte x 64 columns over the 16-byte bus: 16.
  struct Case {
    const char* name;
    uint32_t code;
    // Used both as the tensor's layout and as its reduced alignment layout. The two layouts swap
    // roles between doraq and doraq-e: the one that brings the row width on the first brings none
    // on the second.
    uint32_t reduced_layout;
    std::set<RegisterRequirement> want;
  };
  const Case kCases[] = {
      {"doraq, native layout", kMarchV31, LAYOUT_NHWC_2H32W4C, {Req(1, 7, 0), Req(12, 16)}},
      {"doraq, another layout", kMarchV31, LAYOUT_NHWC_2H16W4C, {Req(1, 7, 0)}},
      {"doraq-e, native layout", kMarchV3E, LAYOUT_NHWC_2H16W4C, {Req(1, 7, 0), Req(12, 16)}},
      {"doraq-e, another layout", kMarchV3E, LAYOUT_NHWC_2H32W4C, {Req(1, 7, 0)}},
      // doraq-k317-03 answers as doraq.
      {"doraq-k317-03, native layout", kMarchV3S, LAYOUT_NHWC_2H32W4C, {Req(1, 7, 0), Req(12, 16)}},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarchConfig(c.code);
    auto input = MakeModelInput(7, {1, 4, 64, 4}, c.reduced_layout);
    // The flag goes with the layout on the next line; the pair describes one reduced alignment.
    input->attributes->reduced_alignment_set = true;
    input->attributes->reduced_alignment_layout = c.reduced_layout;
    // The shared body, which the second generation runs before adding its own requirements.
    const auto& common = dynamic_cast<const MarchConfigCommon&>(*march);
    // The qualified name bypasses virtual dispatch, so requirements added by an override do not
    // show up in the result. A plain call through the reference would run the override. The cast
    // to a reference throws if the march does not derive from the common class.
    const auto got = common.MarchConfigCommon::GetRequiredRegisters(*MakeLoadInst("load", input));
    EXPECT_EQ(got, c.want) << c.name << ": got " << Describe(got);
  }
}

TEST(GetRequiredRegistersDeathTest, RefusedTransfers) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto unnumbered = MakeModelInput(-1, {1, 4, 4, 8});
  EXPECT_DEATH(march->GetRequiredRegisters(*MakeLoadInst("load", unnumbered)), "uninitialized input/output index");
  // The written region is not narrowed here, so it spans both batch elements and the N in the
  // message is 2. The table's first case avoids this refusal by writing one element of six.
  auto batch = MakeLoadInst("load", MakeModelInput(0, {2, 4, 4, 8}));
  EXPECT_DEATH(march->GetRequiredRegisters(*batch),
               "load model input tensor image written roi N is not 1 \\(2\\), can not use a separate register.");
}

}  // namespace
}  // namespace qxdk
