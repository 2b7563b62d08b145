// Tests of QxDesc::AddFeatures: the entries, extensions and handles of the five feature categories.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/codegen_state.h"
#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "march/interface/compiler_options.h"
#include "march/make_march_config.h"
#include "qxm/qx_desc.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> DdrTensor(const std::string& name, int32_t role, int32_t region, int32_t offset,
                                  int32_t kind = kTensorFeature) {
  auto t = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  const T4<uint32_t> dims(1, 2, 3, 8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetAlignedDim(dims);
  t->attributes->ddr_dim = dims;
  if (role != kFeatureNormal) t->SetFeatureType(role);
  t->attributes->located_region = region;
  t->attributes->ddr_index = offset;
  return t;
}

struct Fixture {
  Fixture() : march(MakeMarchConfig(kMarchQ7)) { options.march = kMarchQ7; }

  uint32_t Add(const std::function<bool(const Tensor&)>& select) {
    FeatureTableContext context{tensors, *march, options, segments};
    return desc.AddFeatures(context, select,
                            std::function<std::pair<int32_t, int32_t>(const Tensor&)>([](const Tensor& t) {
                              return std::pair<int32_t, int32_t>(t.attributes->located_region, t.attributes->ddr_index);
                            }));
  }
  uint32_t AddInputs() {
    FeatureTableContext context{tensors, *march, options, segments};
    return desc.AddFeatures(
        context, [](const Tensor& t) { return t.IsModelInput(); },
        std::function<uint32_t(const Tensor&)>(
            [](const Tensor& t) { return static_cast<uint32_t>(t.GetInputIndex()); }));
  }

  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<CodegenState> segments;
  QxDesc desc;
};

TEST(FeatureTablesTest, InputsByIndexWithTheirSizesAndRealDimensions) {
  Fixture f;
  auto second = DdrTensor("second", kFeatureModelInput, 1, 256);
  auto first = DdrTensor("first", kFeatureModelInput, 1, 0);
  second->attributes->input_index = 1;
  first->attributes->input_index = 0;
  second->attributes->input_source = kInputFromPyramid;
  f.options.pyramid_strides = {0, 64};
  auto empty = DdrTensor("empty", kFeatureNormal, 3, 0);
  empty->attributes->sram_byte_size = 0;
  empty->attributes->ddr_dim = T4<uint32_t>(0, 0, 0, 0);
  f.tensors = {second, empty, first};
  EXPECT_EQ(f.AddInputs(), 2u);
  ASSERT_EQ(f.desc.features.size(), 2u);
  const FeatureInfo& a = f.desc.features[0];
  const FeatureInfo& b = f.desc.features[1];
  EXPECT_EQ(f.desc.strings[0], "first") << "ordered by input index";
  EXPECT_EQ(a.feature_id, 0u);
  EXPECT_EQ(a.flags & kFeatureModelInputFlag, kFeatureModelInputFlag);
  EXPECT_EQ(a.size_c, 48u) << "an input from DDR: its byte size in size_c";
  EXPECT_EQ(a.size_a, 0u);
  EXPECT_EQ(b.size_c, 64u) << "a pyramid input: the stride in size_c";
  EXPECT_EQ(b.size_a, 48u) << "and the byte size in size_a";
  EXPECT_EQ(b.region_offset, 256u);
  EXPECT_EQ(f.desc.feature_handles, (std::vector<uint64_t>{0, 1}));
  // Model inputs carry their real dimensions and, in a native layout, their byte strides.
  const FeatureInfoExtend& e = f.desc.feature_extends[0];
  EXPECT_EQ(e.head_magic, kFeatureInfoExtendHeadMagic);
  EXPECT_EQ(e.real_dim_count, 4u);
  ASSERT_EQ(f.desc.table_runs.size(), 4u);
  EXPECT_EQ(f.desc.table_runs[0], (std::vector<uint32_t>{1, 2, 3, 8}));
  EXPECT_EQ(f.desc.table_runs[1], (std::vector<uint32_t>{48, 24, 8, 1})) << "N, H, W, C steps of int8 NHWC";

  // A feature of zero bytes is stored as 0xFFFFFFFF and has no real dimensions.
  EXPECT_EQ(f.Add([](const Tensor& t) { return t.GetFeatureType() == kFeatureNormal; }), 1u);
  EXPECT_EQ(f.desc.features[2].size_c, 0xFFFFFFFFu);
  EXPECT_EQ(f.desc.feature_extends[2].real_dim_count, 0u);
  EXPECT_EQ(f.desc.feature_extends[2].real_dims_offset, 0);
  EXPECT_EQ(f.desc.feature_extends[2].real_strides_offset, 0);
}

// On the second generation a model input stored in a DDR native layout is recorded in the plain
// layout of that layout's order, which the runtime converts from; only model inputs and outputs
// may be stored so.
TEST(FeatureTablesTest, AnInputInItsDdrNativeLayoutIsRecordedInThePlainLayoutOfItsOrder) {
  const struct {
    uint32_t native_layout;
    uint32_t recorded;
  } cases[] = {{202 /* NHWC_2H32W4C */, LAYOUT_NHWC_NATIVE}, {LAYOUT_NCHW_NATIVE, LAYOUT_NCHW_NATIVE}};
  for (const auto& c : cases) {
    Fixture f;
    f.march = MakeMarchConfig(kMarchV31);
    f.options.march = kMarchV31;
    auto input = DdrTensor("data", kFeatureModelInput, 1, 0);
    input->attributes->layout = 195;  // NHCW_2H32W4C, the layout in SRAM
    input->attributes->reduced_alignment_set = true;
    input->attributes->reduced_alignment_layout = c.native_layout;
    f.tensors = {input};
    ASSERT_EQ(f.AddInputs(), 1u);
    EXPECT_EQ(f.desc.features[0].layout, c.recorded) << c.native_layout;
  }
  Fixture f;
  f.march = MakeMarchConfig(kMarchV31);
  f.options.march = kMarchV31;
  auto inner = DdrTensor("inner", kFeatureNormal, 3, 0);
  inner->attributes->layout = 195;
  inner->attributes->reduced_alignment_set = true;
  inner->attributes->reduced_alignment_layout = 202;
  f.tensors = {inner};
  EXPECT_DEATH(f.Add([](const Tensor&) { return true; }), "only input output has special ddr native layout");
}

TEST(FeatureTablesTest, AResizerInputAlignsItsRegionsToTheStepsOfItsCalls) {
  // velna's resizer granularity is 8 in H and 16 in W; the input is 2 high and 3 wide.
  Fixture f;
  auto image = DdrTensor("image", kFeatureModelInput, 1, 0);
  image->attributes->input_index = 0;
  image->attributes->input_source = kInputFromResizer;
  f.tensors = {image};
  FunccallRecord call;
  call.resizer_input_index = 0;
  call.resizer_step_h = 4;
  call.resizer_step_w = 12;
  FunccallRecord other = call;
  other.resizer_input_index = 1;  // another input: no constraint
  other.resizer_step_h = 1;
  f.segments.resize(1);
  f.segments[0].funccalls = {call, other};
  EXPECT_EQ(f.AddInputs(), 1u);
  EXPECT_EQ(f.desc.features[0].size_a, 4u) << "16 / gcd(16, 4)";
  EXPECT_EQ(f.desc.features[0].size_b, 4u) << "48 / gcd(48, 12)";
}

// A resizer input whose extent, as the resizer counts it, goes beyond what the resizer takes in
// one pass is stepped by the "aligned" algorithm (flag 0x80); one within, or on a march that keeps
// the traditional steps, is not.
TEST(FeatureTablesTest, AResizerInputBeyondTheResizerLimitsStepsByTheAlignedAlgorithm) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> dims;
    bool keeps_traditional;
    bool aligned;
  };
  const Case cases[] = {
      {"velna, within 256 x 256 and the area", kMarchQ7, {1, 64, 64, 3}, false, false},
      {"velna, 257 rows", kMarchQ7, {1, 257, 16, 1}, false, true},
      {"velna, 256 rows of 64 columns pass the area", kMarchQ7, {1, 256, 64, 1}, false, false},
      {"velna, 18 rows of 1024 columns", kMarchQ7, {1, 18, 1024, 1}, false, true},
      {"velna, W 250 counts as 256, and 73 rows as 74: area 18944", kMarchQ7, {1, 73, 250, 1}, false, true},
      {"velna, W 250 and 72 rows: area 18432", kMarchQ7, {1, 72, 250, 1}, false, false},
      {"velna, one row counts as the least 32", kMarchQ7, {1, 1, 200, 1}, false, false},
      {"velna, beyond but the march keeps the traditional steps", kMarchQ7, {1, 257, 16, 1}, true, false},
      {"doraq, 4096 x 4096", kMarchV31, {1, 4096, 4096, 1}, false, false},
      {"doraq, 4097 rows", kMarchV31, {1, 4097, 32, 1}, false, true},
      {"doraq, W 4100 counts as 4128", kMarchV31, {1, 2, 4100, 3}, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.march = MakeMarchConfig(c.march);
    f.options.march = c.march;
    f.march->resizer_config.resizer_flags[0] = c.keeps_traditional;
    auto image = DdrTensor("image", kFeatureModelInput, 1, 0);
    image->SetRealDim(c.dims);
    image->SetAlignedDim(c.dims);
    image->attributes->ddr_dim = c.dims;
    image->attributes->input_index = 0;
    image->attributes->input_source = kInputFromResizer;
    auto from_ddr = DdrTensor("plain", kFeatureModelInput, 1, 0);
    from_ddr->SetRealDim(c.dims);
    from_ddr->SetAlignedDim(c.dims);
    from_ddr->attributes->ddr_dim = c.dims;
    from_ddr->attributes->input_index = 1;
    f.tensors = {image, from_ddr};
    ASSERT_EQ(f.AddInputs(), 2u) << c.name;
    EXPECT_EQ((f.desc.features[0].flags & kFeatureResizerAligned) != 0, c.aligned) << c.name;
    EXPECT_EQ(f.desc.features[1].flags & kFeatureResizerAligned, 0) << c.name << ": an input from DDR";
  }
}

TEST(FeatureTablesTest, OtherFeaturesByRegionThenOffsetAndConstantsFlagged) {
  Fixture f;
  auto late = DdrTensor("late", kFeatureNormal, 4, 64);
  auto early = DdrTensor("early", kFeatureNormal, 4, 0);
  auto low = DdrTensor("low", kFeatureNormal, 3, 512);
  auto weight = DdrTensor("weight", kFeatureNormal, kFeatureParamRegion, 0, kTensorWeight);
  f.tensors = {late, weight, early, low};
  EXPECT_EQ(f.Add([](const Tensor& t) { return t.attributes->tensor_type == kTensorFeature; }), 3u);
  EXPECT_EQ(f.desc.strings, (std::vector<std::string>{"low", "", "early", "", "late", ""}));
  EXPECT_EQ(f.Add([](const Tensor& t) { return t.attributes->tensor_type != kTensorFeature; }), 1u);
  EXPECT_EQ(f.desc.features[3].flags, kFeatureConstant);
  EXPECT_EQ(f.desc.features[3].region_type, kFeatureParamRegion);
  EXPECT_EQ(f.desc.feature_handles, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(FeatureTablesTest, SplitChannelMaximaAndTheBatchOutermost) {
  Fixture f;
  auto split = DdrTensor("argmax", kFeatureModelOutput, 2, 0);
  split->attributes->output_index = 0;
  split->attributes->channel_max_split_output = true;
  split->attributes->ddr_dim = T4<uint32_t>(1, 2, 3, 2);
  f.options.output_native_mode = {2};
  f.tensors = {split};
  EXPECT_EQ(f.Add([](const Tensor& t) { return t.IsModelOutput(); }), 1u);
  EXPECT_EQ(f.desc.features[0].aligned_dims[0], 2u) << "N doubles";
  EXPECT_EQ(f.desc.features[0].aligned_dims[3], 1u) << "C becomes 1";
  EXPECT_EQ(f.desc.features[0].layout, static_cast<uint32_t>(LAYOUT_NCHW_NATIVE)) << "as the output asks";

  // An output of one batch element and kind 1 moves to the order with N outside; a model input of
  // several batch elements in an order with N inside stops.
  Fixture g;
  auto single = DdrTensor("single", kFeatureModelOutput, 2, 0);
  single->attributes->output_index = 0;
  single->attributes->output_kind = 1;
  single->attributes->layout = 233;  // H, C, W, N
  g.tensors = {single};
  g.Add([](const Tensor& t) { return t.IsModelOutput(); });
  EXPECT_EQ(GetLayoutOrderType(g.desc.features[0].layout), 1u) << "N, H, C, W";
  Fixture h;
  auto batched = DdrTensor("batched", kFeatureModelInput, 1, 0);
  batched->attributes->input_index = 0;
  batched->attributes->layout = 233;
  batched->SetRealDim(T4<uint32_t>(2, 2, 3, 8));
  h.tensors = {batched};
  EXPECT_DEATH(h.AddInputs(),
               "internal error: model input batched, it's layout order N must in the outermost. But "
               "it's layout is HCNW_4H4W8C");
}

// A model output stored NCHW because the transpose (0, 3, 1, 2) after it was removed is described
// as the output the model declared: its name, NHWC, its dimensions and its quantisation values.
TEST(FeatureTablesTest, AnOutputWhoseFinalTransposeWasRemovedIsTheDeclaredOutput) {
  Fixture f;
  auto stored = DdrTensor("conv1_out", kFeatureModelOutput, 2, 0);
  stored->attributes->output_index = 0;
  stored->SetRealDim(T4<uint32_t>(1, 8, 12, 16));
  stored->attributes->ddr_dim = T4<uint32_t>(1, 8, 16, 16);
  stored->attributes->layout = LAYOUT_NCHW_NATIVE;
  stored->attributes->shifts = std::vector<int8_t>(16, 2);
  auto declared = DdrTensor("scores", kFeatureModelOutput, 2, 0);
  declared->SetRealDim(T4<uint32_t>(1, 16, 8, 12));
  declared->attributes->shifts = std::vector<int8_t>(12, 5);
  f.options.replaced_io_tensors["conv1_out"] = declared;
  f.tensors = {stored};
  ASSERT_EQ(f.Add([](const Tensor& t) { return t.IsModelOutput(); }), 1u);
  const FeatureInfo& o = f.desc.features[0];
  EXPECT_EQ(f.desc.strings.back(), "scores");
  EXPECT_EQ(o.layout, static_cast<uint32_t>(LAYOUT_NHWC_NATIVE));
  EXPECT_EQ(std::vector<uint32_t>(o.valid_dims, o.valid_dims + 4), (std::vector<uint32_t>{1, 16, 8, 12}));
  EXPECT_EQ(std::vector<uint32_t>(o.aligned_dims, o.aligned_dims + 4), (std::vector<uint32_t>{1, 16, 8, 16}));
  ASSERT_EQ(f.desc.value_runs.size(), 1u);
  EXPECT_EQ(f.desc.value_runs[0], std::vector<uint8_t>(12, 5)) << "the declared output's shifts";
  // Real dimensions N, C, H, W of the stored ones, with the strides of the bytes as they lie.
  ASSERT_EQ(f.desc.table_runs.size(), 2u);
  EXPECT_EQ(f.desc.table_runs[0], (std::vector<uint32_t>{1, 16, 8, 12}));
  EXPECT_EQ(f.desc.table_runs[1], (std::vector<uint32_t>{2048, 128, 16, 1}));

  // Only an output stored NCHW can stand for the transposed one.
  Fixture g;
  auto plain = DdrTensor("conv1_out", kFeatureModelOutput, 2, 0);
  plain->attributes->output_index = 0;
  g.options.replaced_io_tensors["conv1_out"] = declared;
  g.tensors = {plain};
  EXPECT_DEATH(g.Add([](const Tensor& t) { return t.IsModelOutput(); }),
               "optimize transpose layout should be LAYOUT_NCHW_NATIVE");
}

// A run-length encoded output on the second generation, whose store writes each N block as one
// stream: the flag of a march without the HWC encoding, no line flag, and the header; the first
// generation stores it plain.
TEST(FeatureTablesTest, RunLengthEncodedOutputs) {
  struct Case {
    const char* name;
    uint32_t march;
    uint8_t flags, flags_2;
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, kFeatureModelOutputFlag, 1},
      {"doraq-e", kMarchV3E, kFeatureModelOutputFlag, 1},
      {"velna2", kMarchQ7A, kFeatureModelOutputFlag, 0},
  };
  const auto encoded = [](const std::string& name, uint32_t c) {
    auto t = DdrTensor(name, kFeatureModelOutput, 2, 0);
    t->attributes->output_index = 0;
    t->SetRealDim(T4<uint32_t>(1, 2, 3, c));
    t->attributes->special_output = true;
    t->attributes->rle_encoded = true;
    t->attributes->header_size = 16;
    return t;
  };
  for (const Case& c : kCases) {
    Fixture f;
    f.march = MakeMarchConfig(c.march);
    f.options.march = c.march;
    f.tensors = {encoded("mask", 1)};
    ASSERT_EQ(f.Add([](const Tensor& t) { return t.IsModelOutput(); }), 1u) << c.name;
    EXPECT_EQ(f.desc.features[0].flags, c.flags) << c.name;
    EXPECT_EQ(f.desc.features[0].flags_2, c.flags_2) << c.name;
    EXPECT_EQ(f.desc.features[0].header_size, 16u) << c.name;
  }
  Fixture f;
  f.march = MakeMarchConfig(kMarchV31);
  f.tensors = {encoded("wide", 2)};
  EXPECT_DEATH(f.Add([](const Tensor&) { return true; }), "tensor widereal dim on C direction must be 1");
  auto inner = encoded("inner", 1);
  inner->SetFeatureType(kFeatureNormal);
  f.tensors = {inner};
  EXPECT_DEATH(f.Add([](const Tensor&) { return true; }), "tensorinner must be model output and is not native");
}

// An output written with an outer padding shows it inside its valid extent; on the first generation
// the padding must keep the tensor's alignment, on the second left plus right padding must be whole
// DDR width granules (16 elements).
TEST(FeatureTablesTest, OuterPaddingOfOutputs) {
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<uint32_t> padding;  // W before, H before, W after, H after
    uint32_t valid_h, valid_w;
    const char* error;
  };
  const Case kCases[] = {
      {"none", kMarchQ7, {0, 0, 0, 0}, 2, 3, nullptr},
      {"aligned", kMarchQ7, {4, 1, 4, 1}, 4, 11, nullptr},
      {"W not aligned", kMarchQ7, {2, 1, 4, 1}, 0, 0, "outer padding should be align to the tensor alignment(1,2,4,8)"},
      {"H not aligned", kMarchQ7, {4, 1, 4, 0}, 0, 0, "outer padding should be align to the tensor alignment"},
      {"second generation, whole granules", kMarchV31, {16, 1, 16, 0}, 3, 35, nullptr},
      {"second generation, half a granule each side", kMarchV31, {8, 1, 8, 0}, 3, 19, nullptr},
      {"second generation, W not in granules",
       kMarchV31,
       {2, 1, 4, 0},
       0,
       0,
       "internal error: \nPlease contact QXDK team"},
      {"doraq-k317-03, W not in granules", kMarchV3S, {0, 0, 4, 0}, 0, 0, "internal error: \nPlease contact QXDK team"},
  };
  for (const Case& c : kCases) {
    Fixture f;
    f.march = MakeMarchConfig(c.march);
    f.options.march = c.march;
    auto out = DdrTensor("padded", kFeatureModelOutput, 2, 0);
    out->attributes->output_index = 0;
    out->attributes->min_sram_layout_alignment = T4<uint32_t>(1, 2, 4, 8);
    out->SetDdrPadding(c.padding);
    f.tensors = {out};
    const auto add = [&f] { return f.Add([](const Tensor& t) { return t.IsModelOutput(); }); };
    if (c.error != nullptr) {
      EXPECT_DEATH(add(), testsupport::RegexEscape(c.error)) << c.name;
      continue;
    }
    ASSERT_EQ(add(), 1u) << c.name;
    EXPECT_EQ(f.desc.features[0].valid_dims[1], c.valid_h) << c.name;
    EXPECT_EQ(f.desc.features[0].valid_dims[2], c.valid_w) << c.name;
  }
}

// The march's reasons why a feature cannot keep the native layout asked for are warned about, for
// model inputs and outputs given a layout; a run-length encoded output is not asked.
TEST(FeatureTablesTest, WarningsOfFeaturesThatCannotBeNative) {
  struct Case {
    const char* name;
    uint32_t mode;
    bool rle;
    bool warns;
  };
  const Case kCases[] = {
      {"native asked", 1, false, true}, {"no layout given", 0, false, false}, {"run-length encoded", 1, true, false}};
  for (const Case& c : kCases) {
    Fixture f;
    f.march = MakeMarchConfig(kMarchV31);
    f.options.march = kMarchV31;
    f.options.output_native_mode = {c.mode};
    const std::string name = std::string("out_") + std::to_string(&c - kCases);
    auto out = DdrTensor(name, kFeatureModelOutput, 2, 0);
    out->attributes->output_index = 0;
    out->attributes->cpu_op_code = 1;
    out->attributes->special_output = c.rle;
    out->attributes->rle_encoded = c.rle;
    if (c.rle) out->SetRealDim(T4<uint32_t>(1, 2, 3, 1));
    f.tensors = {out};
    ::testing::internal::CaptureStderr();
    f.Add([](const Tensor& t) { return t.IsModelOutput(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("WARNING: " + name +
                       " can not be marked as native layout because it is touched by special cpu "
                       "layer.") != std::string::npos,
              c.warns)
        << c.name << "\n"
        << err;
  }
}

TEST(FeatureTablesTest, OneTensorInTwoCategoriesStops) {
  Fixture f;
  f.tensors = {DdrTensor("twice", kFeatureNormal, 3, 0)};
  f.Add([](const Tensor&) { return true; });
  EXPECT_DEATH(f.Add([](const Tensor&) { return true; }),
               testsupport::RegexEscape("internal error: twice already has a handle"));
  Fixture unplaced;
  unplaced.tensors = {DdrTensor("nowhere", kFeatureNormal, 3, 2147483647)};
  EXPECT_DEATH(unplaced.Add([](const Tensor&) { return true; }),
               testsupport::RegexEscape("internal error: tensor nowhere has invalid located offset"));
}

}  // namespace
}  // namespace qxdk
