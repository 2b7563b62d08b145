// Tests of the packed-model listing: feature lines and objects, segments and function calls,
// model blocks and JSON objects, the version gate, and files that point outside themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "qxm/qxm_builder.h"
#include "tools/disas/disas.h"
#include "tools/disas/tests/disas_test_model.h"

namespace qxdk {
namespace {

using disas_test::BinaryBlock;
using disas_test::MakeFeature;
using disas_test::MakeFile;
using disas_test::TestCall;
using disas_test::TestFeature;
using disas_test::TestModel;
using disas_test::TestSegment;
using disas_test::TextBlock;

// Element type codes as a feature record stores them. The tests also use two raw codes: 18, which
// lists as "num" and takes its size from the record, and 19, the first one refused.
constexpr uint32_t kInt8 = 1;
constexpr uint32_t kInt16 = 2;
constexpr uint32_t kFloat32 = 5;

// The listing of `file`, or the text of the user error that ended it (after what was written).
struct Listed {
  std::string out;
  std::string error;
};
// Runs the lister into a memory stream. The guard object turns user errors into UserError
// exceptions and has to live across the ListQxm call; without it the catch below would have
// nothing to catch. Fatal runtime reports do not come back this way, so the tests of those use
// EXPECT_DEATH.
Listed ListFile(const std::vector<uint8_t>& file, bool json, bool detail = false, uint32_t march = kMarchV31) {
  ScopedUserErrorsAsExceptions as_exceptions;
  char* buffer = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&buffer, &length);
  Listed listed;
  {
    // The inner block ends the life of `out` before the stream it writes to is closed.
    DisasOutput out(stream);
    try {
      ListQxm(march, file.data(), file.size(), "m.qxm", out, json, detail);
    } catch (const UserError& e) {
      listed.error = e.text();
    }
  }
  // The buffer and length of open_memstream are only up to date after a flush or a close, so the
  // close has to come before they are read. The buffer then belongs to the caller and is freed
  // below.
  std::fclose(stream);
  listed.out.assign(buffer, length);
  std::free(buffer);
  return listed;
}
// For files that must list cleanly: a user error fails the test and shows its text, and whatever
// was written before it is still returned.
std::string List(const std::vector<uint8_t>& file, bool json = false, bool detail = false, uint32_t march = kMarchV31) {
  Listed listed = ListFile(file, json, detail, march);
  EXPECT_EQ(listed.error, "");
  return listed.out;
}

// Shifts are stored one byte each, so n values are n bytes; scales take four bytes each.
std::vector<uint8_t> Shifts(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// A model whose only input is `feature`.
TestModel WithInput(const TestFeature& feature) {
  TestModel m;
  m.features = {feature};
  m.inputs = {0};
  // Numbers in `inputs` and `uses` are positions in `features`, not feature ids, so 0 fits
  // whatever id the feature has.
  m.segments[0].uses = {0};
  return m;
}

// The text line of `feature` as the model's one input.
std::string FeatureLine(const TestFeature& feature) {
  const std::string out = List(MakeFile({WithInput(feature)}));
  // The heading ends with the indent of the entry, so the line cut out below starts directly at
  // "F[".
  const std::string head = "\n  input features, one for each input\n      ";
  const size_t at = out.find(head);
  // Without the heading the whole listing is returned, so that the failed comparison shows what
  // was printed.
  if (at == std::string::npos) return "(no input line) " + out;
  const size_t begin = at + head.size();
  return out.substr(begin, out.find('\n', begin) - begin);
}

// The JSON object of `feature` as the model's one input.
nlohmann::json FeatureJson(const TestFeature& feature) {
  // at() throws on a missing key or index, so a changed layout fails the test instead of yielding
  // a null value.
  const nlohmann::json listing = nlohmann::json::parse(List(MakeFile({WithInput(feature)}), true));
  return listing.at(0).at("input features").at(0);
}

// The base that the feature tests alter one field at a time: id 3, 1 x 2 x 3 x 4 values and four
// equal shifts of 3. Its 24 bytes list as 32, which is 24 rounded up to a multiple of 16.
TestFeature Int8Feature() {
  TestFeature f = MakeFeature("conv_out", 3, {1, 2, 3, 4}, kInt8);
  f.info.definer = 1;
  f.info.region_offset = 0x40;
  f.values = Shifts(4, 3);
  return f;
}

TEST(DisasFeatureText, LineOfAnInt8FeatureWithoutByteOrder) {
  // The only feature test that compares a whole line. The cases further down look for parts, so a
  // change in the order of the parts is caught here.
  EXPECT_EQ(FeatureLine(Int8Feature()),
            "F[3] name=\"conv_out\", definer= OUTPUT_BY_CONV, dim=n=1,h=2,w=3,c=4, int8, layout=NHWC_NATIVE, "
            "location=input_regions+0x40, aligned total byte size=32, shift=(3, ...)");
}

TEST(DisasFeatureText, PartsOfTheLineByCase) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits a
    // fresh copy of the base feature.
    void (*change)(TestFeature&);
    const char* part;
  };
  const Case kCases[] = {
      {"int16 little endian", [](TestFeature& f) { f.info.element_type = kInt16; }, ", int16 little endian, layout="},
      {"int16 big endian",
       [](TestFeature& f) {
         f.info.element_type = kInt16;
         f.info.flags = kFeatureBigEndian;
       },
       ", int16 big endian, layout="},
      {"aligned dims differ",
       [](TestFeature& f) {
         // Dims are shown a second time, in brackets, only when the aligned ones differ from the
         // valid ones.
         f.info.aligned_dims[3] = 16;
         f.values = Shifts(16, 3);
       },
       "dim=n=1,h=2,w=3,c=4 (n=1,h=2,w=3,c=16), int8"},
      {"real dims",
       [](TestFeature& f) {
         f.real_dims = {1, 224, 224, 3};
         // Strides of the real dims, from the last one up: 1, then 3 channels, then 224 * 3 = 672,
         // then 224 * 672 = 150528.
         f.real_strides = {150528, 672, 3, 1};
       },
       ", real_dim_num=4, real_dim=(1,224,224,3), real_stride=(150528,672,3,1), int8"},
      {"one shift",
       [](TestFeature& f) {
         // A single shift is written in the same short form as a list of equal ones, with the
         // dots.
         f.info.valid_dims[3] = f.info.aligned_dims[3] = 1;
         f.values = {5};
       },
       ", shift=(5, ...)"},
      {"equal shifts",
       [](TestFeature& f) {
         f.info.valid_dims[3] = f.info.aligned_dims[3] = 3;
         f.values = {3, 3, 3};
       },
       ", shift=(3, ...)"},
      {"different shifts",
       [](TestFeature& f) {
         f.info.valid_dims[3] = f.info.aligned_dims[3] = 3;
         // One differing value is enough to have the full list printed instead of the first value
         // and dots.
         f.values = {3, 4, 3};
       },
       ", shift=(3, 4, 3)"},
      {"shifts of the valid channels",
       [](TestFeature& f) {
         f.info.valid_dims[3] = 3;
         f.info.aligned_dims[3] = 16;
         // Three values for 16 aligned channels: the list has one per valid channel, so the
         // padding channels neither need nor show a shift.
         f.values = {3, 4, 3};
       },
       ", shift=(3, 4, 3)"},
      {"scales of the valid channels",
       [](TestFeature& f) {
         f.info.flags = kFeatureQuantByScale;
         f.info.valid_dims[3] = 3;
         f.info.aligned_dims[3] = 16;
         // Three scales of 4 bytes. `values` holds raw bytes, so the floats are copied in.
         f.values.resize(12);
         const float s[3] = {0.5f, 0.25f, 0.5f};
         std::memcpy(f.values.data(), s, 12);
       },
       ", scale=(0.50000000000000000000, 0.25000000000000000000, 0.50000000000000000000)"},
      {"scales",
       [](TestFeature& f) {
         f.info.flags = kFeatureQuantByScale;
         f.values.resize(16);
         // These scales are powers of two and exact in a float, so the printed decimals end in
         // zeros. With other numbers the expected text would have to carry the rounding of the
         // float.
         const float s[4] = {0.5f, 0.25f, 0.5f, 0.5f};
         std::memcpy(f.values.data(), s, 16);
       },
       ", scale=(0.50000000000000000000, 0.25000000000000000000, 0.50000000000000000000, 0.50000000000000000000)"},
      {"constant", [](TestFeature& f) { f.info.flags = kFeatureConstant; }, "=32, constant"},
      {"float32 has no quantisation",
       [](TestFeature& f) {
         // Four bytes for each of the 24 values give 96, already a multiple of 16. The values are
         // dropped because a float32 feature has none to read.
         f.info.element_type = kFloat32;
         f.values.clear();
       },
       "aligned total byte size=96"},
      {"num with its stored size",
       [](TestFeature& f) {
         f.info.element_type = 18;
         // For this element type size_c is the stored byte size, and 40 is listed as 48 after
         // rounding up to 16. The pyramid case below uses the same field for its stride.
         f.info.size_c = 40;
       },
       ", num little endian, layout=NHWC_NATIVE, location=input_regions+0x40, aligned total byte size=48, "},
      {"dynamic n index 0", [](TestFeature& f) { f.info.dynamic_n_index = 0; }, ", dynamic n index=0"},
      {"resizer input",
       [](TestFeature& f) {
         // The input flag is what brings the source into the line; the second flag picks the word
         // after "step=". size_a and size_b are the height and width of the ROI alignment.
         f.info.flags = kFeatureModelInputFlag | kFeatureResizerAligned;
         f.info.input_source = 1;
         f.info.size_a = 2;
         f.info.size_b = 4;
       },
       ", int8, input_source=resizer, ROI_size_alignment(HxW)=2x4, step=aligned, layout="},
      {"pyramid input",
       [](TestFeature& f) {
         f.info.flags = kFeatureModelInputFlag;
         f.info.input_source = 2;
         // With source 2 the field size_c is printed as the stride, so its meaning depends on the
         // other fields of the feature.
         f.info.size_c = 640;
       },
       ", input_source=pyramid, pyramid_stride=640, layout="},
      {"line run-length and header",
       [](TestFeature& f) {
         f.info.flags = kFeatureRunLengthPerLine;
         f.info.header_size = 4;
       },
       "layout=NHWC_NATIVE (line RLE) header_size=4, location=input_regions+0x40, aligned total byte size=64"},
      {"text description", [](TestFeature& f) { f.description = TextBlock("rgb input"); }, ", description=rgb input"},
      {"binary description", [](TestFeature& f) { f.description = BinaryBlock("\x01\x02"); },
       ", description=...(binary)"},
      {"plain description", [](TestFeature& f) { f.description = "plain"; }, ", description=plain"},
      {"escaped name", [](TestFeature& f) { f.name = "a\tb\x01\xc3\xa9\xff"; },
       "name=\"a\\x09b\\x01\xc3\xa9\\xff\", definer"},
  };
  for (const Case& c : kCases) {
    // Built anew for each case, so one case's edits cannot leak into the next.
    TestFeature f = Int8Feature();
    c.change(f);
    const std::string line = FeatureLine(f);
    EXPECT_NE(line.find(c.part), std::string::npos) << c.name << "\n" << line;
  }
  // A dynamic n index below 0 prints nothing, nor does a float32 feature's quantisation.
  EXPECT_EQ(FeatureLine(Int8Feature()).find("dynamic"), std::string::npos);
  // The constant mark depends on the element type as well: the int8 case above prints it, while a
  // float32 feature with the same flag does not.
  TestFeature f = Int8Feature();
  f.info.element_type = kFloat32;
  EXPECT_EQ(FeatureLine(f).find("shift"), std::string::npos);
  f.info.flags = kFeatureConstant;
  EXPECT_EQ(FeatureLine(f).find("constant"), std::string::npos);
}

// The quantisation values the runtime reads, one per valid channel, must lie in the record's zone
// of them: a feature that claims more than the zone holds from the start of its list (its run
// padded to 4 bytes) is refused with the file, the model and the feature.
TEST(DisasFeatureText, QuantisationValuesPastTheirZoneAreRefused) {
  struct Case {
    const char* name;
    void (*change)(TestFeature&);
    const char* error;
  };
  const Case kCases[] = {
      {"shifts",
       [](TestFeature& f) {
         // Nine shifts are claimed, but the three stored bytes are padded to 4, so the message
         // reports 4 and not 3.
         f.info.valid_dims[3] = 9;
         f.info.aligned_dims[3] = 16;
         f.values = {3, 4, 3};
       },
       "has 9 quantisation values, but the file holds 4 from where they start"},
      {"scales",
       [](TestFeature& f) {
         f.info.flags = kFeatureQuantByScale;
         // Twelve bytes hold 3 scales of 4 bytes, one fewer than the base feature's 4 valid
         // channels. The message counts values, not bytes.
         f.values.resize(12);
       },
       "has 4 quantisation values, but the file holds 3 from where they start"},
      {"a constant's values per N",
       [](TestFeature& f) {
         f.info.flags = kFeatureConstant;
         // For a constant the count follows N: 5 is claimed against the 4 bytes of the base list,
         // though the channel count is still 4.
         f.info.valid_dims[0] = 5;
       },
       "has 5 quantisation values, but the file holds 4 from where they start"},
  };
  for (const Case& c : kCases) {
    TestFeature f = Int8Feature();
    c.change(f);
    for (const bool json : {false, true}) {
      // The text line of a constant shows no values; its JSON object does.
      if (!json && (f.info.flags & kFeatureConstant) != 0) continue;
      const Listed listed = ListFile(MakeFile({WithInput(f)}), json);
      // The whole message is compared, so both formats must name the same feature, model and file.
      EXPECT_EQ(listed.error, std::string("ERROR: Corrupted QXM? feature \"conv_out\" of model 0 in m.qxm ") + c.error)
          << c.name << (json ? " (JSON)" : "");
    }
  }
  // The same count within the zone lists.
  TestFeature f = Int8Feature();
  // Four valid channels exactly fill the four stored bytes. The 16 aligned channels play no part
  // in the check.
  f.info.valid_dims[3] = 4;
  f.info.aligned_dims[3] = 16;
  f.values = {3, 4, 3, 5};
  EXPECT_EQ(ListFile(MakeFile({WithInput(f)}), true).error, "");
}

// These values end the process with a runtime status instead of throwing a UserError, so ListFile
// cannot return them and each listing has to run in a death test.
TEST(DisasFeatureTextDeathTest, OutOfRangeValuesEndWithTheRuntimeReport) {
  struct Case {
    const char* name;
    void (*change)(TestFeature&);
    const char* status;
  };
  const Case kCases[] = {
      {"element type", [](TestFeature& f) { f.info.element_type = 19; }, "qxrtErrorIllegalElementType"},
      {"num without a size", [](TestFeature& f) { f.info.element_type = 18; }, "qxrtErrorIllegalElementType"},
      {"input source",
       [](TestFeature& f) {
         // The flag is needed: the source is listed only for a feature marked as a model input.
         f.info.flags = kFeatureModelInputFlag;
         f.info.input_source = 3;
       },
       "qxrtErrorIllegalInputSourceType"},
      {"layout", [](TestFeature& f) { f.info.layout = 531; }, "qxrtErrorIllegalLayout"},
      {"region", [](TestFeature& f) { f.info.region_type = 13; }, "qxrtErrorIllegalRegionType"},
  };
  for (const Case& c : kCases) {
    TestFeature f = Int8Feature();
    c.change(f);
    // Built before the death test, so that the statement expected to die is only the listing.
    const std::vector<uint8_t> file = MakeFile({WithInput(f)});
    EXPECT_DEATH(ListFile(file, false), c.status) << c.name;
  }
}

TEST(DisasFeatureJson, ObjectKeysAndEscapes) {
  TestFeature f = Int8Feature();
  // The parser undoes the escaping, so getting the same string back shows that quotes and
  // backslashes were escaped. The exact escape sequences are checked separately further down.
  f.name = "q\"uo\\te";
  f.description = TextBlock("say \"hi\"\tnow\x01 \xc3\xa9");
  f.real_dims = {1, 2};
  nlohmann::json j = FeatureJson(f);
  EXPECT_EQ(j.at("feature name"), "q\"uo\\te");
  EXPECT_EQ(j.at("description"), "say \"hi\"\tnow\x01 \xc3\xa9");
  // Padding is the aligned dim minus the valid one, in each of the four dims; here both are equal.
  EXPECT_EQ(j.at("padding size"), nlohmann::json::array({0, 0, 0, 0}));
  EXPECT_EQ(j.at("real dim"), nlohmann::json::array({1, 2}));
  EXPECT_EQ(j.at("real dim num"), 2);
  EXPECT_EQ(j.at("element type size"), 1);
  EXPECT_EQ(j.at("is same shift"), true);
  // JSON gives every shift even when all are the same, where the text line shortens them to "(3,
  // ...)".
  EXPECT_EQ(j.at("shift values"), nlohmann::json::array({3, 3, 3, 3}));
  EXPECT_EQ(j.at("occupied memory size"), 32);
  EXPECT_EQ(j.at("little endian"), true);
  EXPECT_FALSE(j.contains("input source"));

  // The escaping itself: a quote, a tab and 0x01 as the listing writes them.
  EXPECT_EQ(EscapeJson("a\"b\tc\x01\x1f\\"), "a\\\"b\\tc\\u0001\\u001f\\\\");

  TestFeature r = Int8Feature();
  r.info.flags = kFeatureModelInputFlag | kFeatureResizerAligned;
  r.info.input_source = 1;
  j = FeatureJson(r);
  EXPECT_EQ(j.at("resizer step algorithm"), "aligned");
  EXPECT_EQ(j.at("is aligned resizer step algorithm"), true);
  // The two step keys are opposites and both are written, so both are checked.
  EXPECT_EQ(j.at("is traditional resizer step algorithm"), false);

  TestFeature s = Int8Feature();
  s.info.flags = kFeatureQuantByScale;
  s.info.aligned_dims[3] = 16;
  // Room for 16 scales, one per aligned channel, of 4 bytes each. Only the first is then changed,
  // which leaves infinity followed by zeros.
  s.values.assign(64, 0);
  const float inf = std::numeric_limits<float>::infinity();
  std::memcpy(s.values.data(), &inf, 4);
  j = FeatureJson(s);
  // 16 aligned channels minus 4 valid ones leave 12.
  EXPECT_EQ(j.at("padding size"), nlohmann::json::array({0, 0, 0, 12}));
  // JSON has no infinity, so the value has to appear as null for the listing to parse.
  EXPECT_TRUE(j.at("scale values").at(0).is_null());
  EXPECT_EQ(j.at("is same scale"), false);

  TestFeature n = Int8Feature();
  n.info.element_type = kFloat32;
  j = FeatureJson(n);
  EXPECT_EQ(j.at("is quantized by nothing"), true);
  // The key is absent altogether rather than present with an empty list, unlike the case of zero
  // channels below.
  EXPECT_FALSE(j.contains("shift values"));

  TestFeature z = Int8Feature();
  // With no channels there is nothing to compare: the list is empty and still counts as all the
  // same.
  z.info.aligned_dims[3] = 0;
  z.info.valid_dims[3] = 0;
  j = FeatureJson(z);
  EXPECT_EQ(j.at("is same shift"), true);
  EXPECT_EQ(j.at("shift values"), nlohmann::json::array());
}

// ---- Models ----

TestModel BasicModel() {
  // The smallest complete model: one input, one output and one segment that reads the first and
  // defines the second. Most later tests change a copy of it, so a change here also changes the
  // exact block expected in BlockOfOneModel.
  TestModel m;
  TestFeature in = MakeFeature("in0", 0, {1, 2, 3, 4}, kInt8);
  in.info.flags = kFeatureModelInputFlag;
  in.values = Shifts(4, 0);
  TestFeature out = MakeFeature("out0", 1, {1, 1, 1, 32}, kInt8);
  out.info.definer = 1;
  out.info.region_type = 2;
  // The offset shifts the location in the output line only: the sum of region sizes still lists as
  // 0x20, the 32 bytes of the feature.
  out.info.region_offset = 0x40;
  out.values = Shifts(32, 0);
  m.features = {in, out};
  m.inputs = {0};
  m.outputs = {1};
  m.segments[0].uses = {0};
  m.segments[0].defines = {1};
  return m;
}

TEST(DisasModelText, BlockOfOneModel) {
  // Compares the complete block, blank lines and separators included, so any change of spacing in
  // the listing code shows up here.
  EXPECT_EQ(List(MakeFile({BasicModel()})),
            "\nModel number: 1\nTag: \n"
            "\nModel #\"net\", march = DORAQ, op = 1000, param byte size = 16,, core = 1, PE = 1\n"
            "  qxdk-cc 3.49.15 \n"
            "  compiling options=\"--march doraq\"\n"
            "  input model file=\"net.qxir\", crc32=7\n"
            "\n  input features, one for each input\n"
            "      F[0] name=\"in0\", definer= OUTPUT_BY_UNKNOWN, dim=n=1,h=2,w=3,c=4, int8, input_source=DDR, "
            "layout=NHWC_NATIVE, location=input_regions+0x0, aligned total byte size=32, shift=(0, ...)\n"
            "\n  output features, sum of region sizes = 0x20 bytes\n"
            "      F[1] name=\"out0\", definer= OUTPUT_BY_CONV, dim=n=1,h=1,w=1,c=32, int8, layout=NHWC_NATIVE, "
            "location=output_regions+0x40, aligned total byte size=32, shift=(0, ...)\n"
            "\n  segment 0 (total 1), \"seg\"\n  stage_index 0 (total 1)\n  number of required input rois: 0\n"
            "  is controlled by only one dynamic n: 0\n, TNX_core_mask = 0x1\n"
            "      use: F[0](\"in0\")\n      define: F[1](\"out0\")\n");
}

TEST(DisasModelText, DescriptionsParamFileAndDuplicateNames) {
  TestModel m = BasicModel();
  // Binary descriptions are not printed as bytes; a fixed mark takes their place.
  m.description = BinaryBlock("xyz");
  m.param_file = "net.bin";
  EXPECT_NE(List(MakeFile({m})).find(", core = 1, PE = 1, description = \"...(binary)\"\n"), std::string::npos);
  m.description = TextBlock("");
  const std::string out = List(MakeFile({m}));
  EXPECT_EQ(out.find("description"), std::string::npos);
  EXPECT_NE(out.find("  input param file=\"net.bin\", crc32=9\n"), std::string::npos);
}

TEST(DisasModelText, NoModelsAndTags) {
  EXPECT_EQ(List(MakeFile({}, kMarchV31, "night build")), "\nModel number: 0\nTag: night build\n");
  // An empty listing is still a valid JSON array, so a caller can parse it without a special case.
  EXPECT_EQ(List(MakeFile({}), true), "[\n\n]\n");
  // A header of 104 bytes has no tag.
  std::vector<uint8_t> file = MakeQxmMagic(kMarchV31);
  // The magic takes the first 16 bytes and the header follows. The added bytes are zero, so only
  // the words written below need a value.
  file.resize(16 + 104, 0);
  // The second word, at header offset 92, is the size of everything after the magic. Nothing
  // follows the header here, so both sizes are 104.
  const uint32_t words[3] = {104, 104, 0};
  std::memcpy(file.data() + 16 + 88, words, sizeof words);
  EXPECT_EQ(List(file), "\nModel number: 0\n");
}

TEST(DisasModelText, VersionGate) {
  TestModel old_model = BasicModel();
  old_model.name = "old";
  old_model.version[0] = 3;
  old_model.version[1] = 2;
  old_model.version[2] = 0;
  TestModel newer = BasicModel();
  newer.name = "newer";
  newer.version[1] = 4;
  // The gate works model by model: the old one is replaced by a single message, and the one after
  // it still gets its full block.
  const std::string out = List(MakeFile({old_model, newer}));
  EXPECT_NE(out.find("\nModel[\"old\"] for march \"DORAQ\" is stored with QXRT version: 3.2.0.0. It's not compatible "
                     "with QXRT in your environment 3.15.55.0. Please download corresponding version of QXDK to get "
                     "detailed info of this model.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nModel #\"newer\""), std::string::npos);
  EXPECT_EQ(out.find("\nModel #\"old\""), std::string::npos);
  // JSON lists every model.
  EXPECT_EQ(nlohmann::json::parse(List(MakeFile({old_model, newer}), true)).size(), 2u);
}

// ---- Segments ----

TEST(DisasSegmentText, StagesTargetsAndTheRecordWithoutExtension) {
  TestModel m = BasicModel();
  TestSegment cpu;
  cpu.name = "cpu";
  // Type 4 on this march maps to target 3, the accelerator code made on the CPU. The third version
  // number is left unset and prints as 0.
  cpu.operator_type = 4;
  cpu.version[0] = 1;
  cpu.version[1] = 1;
  m.segments.push_back(cpu);
  // The march has to agree in three places: in the model, in the file and in the call that lists
  // it.
  m.march = kMarchV3S;
  std::string out = List(MakeFile({m}, kMarchV3S), false, false, kMarchV3S);
  EXPECT_NE(out.find("\n  segment 1 (total 2), \"cpu\"\n  stage_index 1 (total 2)\n  number of required input rois: 0"
                     "\n  is controlled by only one dynamic n: 0\n, operator_type = 4 (roi_align), target machine = "
                     "TNX(JIT on CPU), operator_version = 1.1.0\n      use: \n      define: \n"),
            std::string::npos)
      << out;
  // One operator type with two answers: type 11 maps to the DSP on this march, and has no place in
  // the table of the next one, which gives "undetermined".
  m.segments[1].operator_type = 11;
  m.march = kMarchV31;
  EXPECT_NE(List(MakeFile({m})).find("(pool), target machine = DSP,"), std::string::npos);
  m.march = kMarchQ7A;
  EXPECT_NE(List(MakeFile({m}, kMarchQ7A), false, false, kMarchQ7A).find("(pool), target machine = undetermined,"),
            std::string::npos);
  m.march = kMarchV31;
  // Without the extension the ROI and dynamic-size lines vanish, and the core mask follows
  // directly on the stage line.
  m.extended = false;
  out = List(MakeFile({m}));
  EXPECT_NE(out.find("\n  segment 0 (total 2), \"seg\"\n  stage_index 0 (total 2), TNX_core_mask = 0x1\n"),
            std::string::npos)
      << out;
}

TEST(DisasSegmentText, RoisCacheLevelsAndCalls) {
  TestModel m = BasicModel();
  TestSegment& s = m.segments[0];
  s.roi_inputs = {0};
  // Four start coordinates, then four sizes. This entry belongs to the input at the same position
  // in roi_inputs.
  s.rois = {RoiEntry{{0, 1, 2, 0}, {1, 4, 4, 8}}};
  // Any value but 0 turns on the lines for the controlling index, the cache unit and the cache
  // table.
  s.single_dynamic_n = 1;
  s.dynamic_n_index = 2;
  s.cache_unit = 16;
  s.cache_bound = 33;
  TestCall call;
  call.info.inst_count = 1;
  call.info.inst_bytes = 8;
  call.info.pe_count = 1;
  call.info.estimated_time_us = 5;
  call.worst_us = 7;
  s.calls = {call, call};
  // Two levels, their sizes 100 and 200, then a row of two call times for each level: 1, 2 for
  // level 0 and 3, 4 for level 1. The rows must match the number of calls set above.
  s.cache_table = {2, 100, 200, 1, 2, 3, 4};
  const std::string out = List(MakeFile({m}));
  EXPECT_NE(out.find("  number of required input rois: 1\n  feature_id: 0, roi_coord: 0x1x2x0, roi_size: 1x4x4x8\n"
                     "  is controlled by only one dynamic n: 1\n  controlled by: 2\n  cache unit: 16\n"
                     "  cache size (2 levels): 100,200,\n  fc time: level 0 fc 0: 1, level 0 fc 1: 2, level 1 fc 0: 3, "
                     "level 1 fc 1: 4, , TNX_core_mask = 0x1\n"),
            std::string::npos)
      << out;
  // Without internal detail the calls print no line, only the blank one after the features.
  EXPECT_NE(out.find("      define: F[1](\"out0\")\n\n"), std::string::npos);
  // The calls do exist in the record, as the times per fc show; only their own lines need internal
  // detail.
  EXPECT_EQ(out.find("funccall"), std::string::npos);
  // (2 copies of the 16 instruction bytes.)
  EXPECT_EQ(nlohmann::json::parse(List(MakeFile({m}), true)).at(0).at("full code cache size"), 32);
}

// The file position of model 0's instruction region.
uint64_t InstPosition(const std::vector<uint8_t>& file) {
  // Reads the position from the raw bytes rather than through DisasModel, so that the addresses in
  // the listing are checked against a separate calculation. The record's offset counts from the
  // end of the 16-byte magic, and the instruction offset from the start of the record.
  uint64_t record;
  std::memcpy(&record, file.data() + 16 + 168, 8);
  int32_t inst;
  std::memcpy(&inst, file.data() + 16 + record + 164, 4);
  return 16 + record + inst;
}

TEST(DisasSegmentText, CallLinesWithRegistersTwoPerLine) {
  TestModel m = BasicModel();
  TestCall call;
  call.info.inst_count = 1;
  call.info.inst_bytes = 8;
  call.info.pe_count = 1;
  call.info.estimated_time_us = 5;
  call.info.is_dynamic = 1;
  call.info.reads_input_roi = 1;
  call.info.roi_input_index = 0;
  // Four different numbers, so that a swapped pair would be noticed: the text puts roi[1] before
  // roi[0], and the JSON key "input roi top" is roi[1].
  const uint32_t roi[4] = {1, 2, 3, 4};
  std::memcpy(call.info.roi, roi, sizeof roi);
  // The numbers are the type and then the slots a, b and c: type 1 with a = 0 and b = 1 reads as
  // input 0, batch 1.
  call.info.registers[0] = {1, 0, 1, 0, {}};
  call.info.registers[1] = {2, 0, 0, 0, {}};
  // A literal of 0 is skipped in the text, so REG[2] is missing there and REG[3] opens the next
  // pair.
  call.info.registers[2] = {12, 0, 0, 0, {}};
  call.info.registers[3] = {12, 0x10, 0, 0, {}};
  call.info.registers[4] = {14, 1, 2, 3, {}};
  call.info.registers[5] = {6, 0, 0, 0, {}};
  m.segments[0].calls = {call};
  const std::vector<uint8_t> file = MakeFile({m});
  char range[64];
  // The end of the range is the first position after the code: start plus the 8 instruction bytes.
  std::snprintf(range, sizeof range, "insts = 0x%lx ~ 0x%lx", InstPosition(file), InstPosition(file) + 8);
  // Internal detail is what makes the text list its call lines.
  const std::string out = List(file, false, true);
  EXPECT_NE(out.find(std::string("      funccall 0 (total 1), core_id=0, pe_num=1, microseconds=5 us, worst "
                                 "microseconds=5 us, ") +
                     range +
                     " (8 bytes, 1 insts), instructions of this fc are dynamic, model_input[0] ROI = [2, 1] ~ [4, 3]"
                     "\n\t\tREG[0]=INPUT_REGIONS (input 0, batch 1), REG[1]=OUTPUT_REGION (output 0)"
                     "\n\t\tREG[3]=0x10, REG[4]=REPEAT(input 1, min_batch 2, batch_count 3)"
                     "\n\t\tREG[5]=PARAM_REGION\n"),
            std::string::npos)
      << out;

  const nlohmann::json calls = nlohmann::json::parse(List(file, true, true)).at(0).at("segments").at(0).at("funccalls");
  EXPECT_EQ(calls.at(0).at("inst addr"), InstPosition(file));
  EXPECT_EQ(calls.at(0).at("worst execution time in us"), 5);
  // The number of registers in JSON follows the model's march: 12 here, and 0 for the unknown
  // march further down. The text walks all 32 slots instead.
  EXPECT_EQ(calls.at(0).at("register num"), 12);
  EXPECT_EQ(calls.at(0).at("registers").at(0),
            nlohmann::json({{"type", "INPUT_REGIONS"}, {"input index", 0}, {"batch index", 1}}));
  // Index 4 is slot 4, so JSON keeps a place for the zero literal that the text leaves out.
  EXPECT_EQ(calls.at(0).at("registers").at(4),
            nlohmann::json({{"type", "REPEAT"}, {"input index", 1}, {"min batch", 2}, {"batch count", 3}}));
  EXPECT_EQ(calls.at(0).at("input roi top"), 2);

  // A march without registers: an empty array closed on its own line.
  m.march = MakeMarchCode("XYZ");
  const std::string json = List(MakeFile({m}), true, true);
  EXPECT_NE(json.find("\"register num\" : 0,\n            \"registers\" : [\n            ]"), std::string::npos)
      << json;
}

TEST(DisasSegmentTextDeathTest, WorstTimeBelowTheExecutionTime) {
  TestModel m = BasicModel();
  TestCall call;
  call.info.estimated_time_us = 5;
  call.worst_us = 5;
  m.segments[0].calls = {call};
  // Equal times are still valid, so this listing must finish; only a worst time below the estimate
  // ends it.
  EXPECT_NE(List(MakeFile({m}), false, true).find("worst microseconds=5 us"), std::string::npos);
  m.segments[0].calls[0].worst_us = 3;
  const std::vector<uint8_t> file = MakeFile({m});
  EXPECT_DEATH(ListFile(file, false, true),
               "execution time=5, worst execution time=3. Invalid QXM\n.*"
               "qxrtErrorForDeveloper");
  // Put back to a legal value, because the times are checked before the registers and would
  // otherwise end the listing first.
  m.segments[0].calls[0].worst_us = 5;
  // Register types run from 0 to 17, so 18 is the first illegal one.
  m.segments[0].calls[0].info.registers[0].type = 18;
  const std::vector<uint8_t> bad = MakeFile({m});
  EXPECT_DEATH(ListFile(bad, false, true), "qxrtErrorIllegalRegisterType");
}

// ---- JSON models ----

TEST(DisasModelJson, ParsesWithTheSizesOfBothVersionRules) {
  TestModel m = BasicModel();
  // A backslash, a quote, a tab and a control character: the parsed name equals the original only
  // if each of them was escaped.
  m.name = "n\\a\"m\te\x02";
  m.description = "model \"x\"";
  // The two sources are given different sizes so that the result shows which was used: 4 words
  // count as 32 bytes, the buffer below holds 48.
  m.legacy_dynamic_words = 4;
  m.dynamic = std::vector<uint8_t>(48, 0);
  m.heap = 100;
  m.intermediate = 200;
  m.extra = 16;
  m.version[1] = 6;
  // Version 3.6.9 still takes the size from the word count; 3.7.0 further down takes it from the
  // buffer.
  m.version[2] = 9;
  const std::vector<uint8_t> file = MakeFile({m});
  const nlohmann::json j = nlohmann::json::parse(List(file, true)).at(0);
  EXPECT_EQ(j.at("model name"), m.name);
  EXPECT_EQ(j.at("description"), "model \"x\"");
  EXPECT_EQ(j.at("march"), "DORAQ");
  EXPECT_EQ(j.at("input region size"), 32);
  EXPECT_EQ(j.at("output region size"), 32);
  // Input region, output region, heap, intermediate and the extra 16 bytes, 380 in all.
  EXPECT_EQ(j.at("total dynamic memory size"), 32 + 32 + 100 + 200 + 16);
  EXPECT_EQ(j.at("segment num"), 1);
  // Without internal detail a segment's object holds its call count and nothing else.
  EXPECT_EQ(j.at("segments").at(0), nlohmann::json({{"funccall num", 0}}));
  EXPECT_FALSE(j.contains("param file"));

  // The reader starts after the 16-byte magic and points into `file`, so `file` must outlive it.
  const QxmImageReader image(file.data() + 16, file.size() - 16);
  EXPECT_EQ(GetDynamicInstructionRegionSize(DisasModel(image, 0, "m.qxm")), 32u);
  const uint32_t record_size = image.Record(0).size();
  EXPECT_EQ(j.at("total static memory size without debug"), 32 + 16 + 32 + record_size);

  m.version[1] = 7;
  m.version[2] = 0;
  const std::vector<uint8_t> newer = MakeFile({m});
  const QxmImageReader image37(newer.data() + 16, newer.size() - 16);
  EXPECT_EQ(GetDynamicInstructionRegionSize(DisasModel(image37, 0, "m.qxm")), 48u);
}

// ---- Files that point outside themselves ----

TEST(DisasCorruptedFile, EveryCutAndOutsidePointerIsReported) {
  TestModel m = BasicModel();
  // One call is enough to have call records among the parts that the cuts remove.
  m.segments[0].calls = {TestCall{}};
  const std::vector<uint8_t> file = MakeFile({m});
  const QxmImageReader image(file.data() + 16, file.size() - 16);
  const uint64_t record_end = 16 + image.RecordOffset(0) + image.Record(0).size();
  // Tries each length from the bare magic to 64 bytes past the record. A cut inside the record has
  // to be reported; for a longer one the test asks only that the listing returns.
  for (uint64_t cut = 16; cut < record_end + 64; ++cut) {
    for (const bool json : {false, true}) {
      std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      // The header's size agrees with the cut, so the records' own bounds are what stops it.
      if (cut >= 16 + 96) {
        // The size word sits in bytes 108 to 111 of the file, so it can be changed only when at
        // least 112 bytes are left.
        const uint32_t size = static_cast<uint32_t>(cut - 16);
        std::memcpy(part.data() + 16 + 92, &size, 4);
      }
      const Listed listed = ListFile(part, json, true);
      if (cut < record_end) {
        // rfind with position 0 tests for a prefix. The rest of the message depends on where the
        // cut falls, so it is not compared.
        EXPECT_EQ(listed.error.rfind("ERROR: Corrupted QXM? ", 0), 0u) << cut << json;
      }
    }
  }

  // A feature name outside the record, and a handle the table does not hold.
  std::vector<uint8_t> bad = file;
  const uint64_t record = 16 + image.RecordOffset(0);
  int32_t infos;
  std::memcpy(&infos, bad.data() + record + 224, 4);
  const int32_t far = 0x7fff0000;
  // The first word of a feature's entry is its name offset. This one is close to the 32-bit
  // maximum, so it points far beyond so small a file.
  std::memcpy(bad.data() + record + infos, &far, 4);
  EXPECT_EQ(ListFile(bad, false).error, "ERROR: Corrupted QXM? feature name of model 0 lies outside the file");
  bad = file;
  int32_t inputs;
  std::memcpy(&inputs, bad.data() + record + 272, 4);
  // Handles are 8 bytes and are looked up by value; no feature of this model has this one.
  const uint64_t missing = 12345;
  std::memcpy(bad.data() + record + inputs, &missing, 8);
  // The list itself is in place and only its handle is unknown, yet the message is the one for a
  // range outside the file.
  EXPECT_EQ(ListFile(bad, true).error, "ERROR: Corrupted QXM? input features of model 0 lies outside the file");
  EXPECT_EQ(ListFile(bad, false).error, "ERROR: Corrupted QXM? input features of model 0 lies outside the file");
}

TEST(DisasOutput, FailedWritesAreReported) {
  // On Linux every write to this device fails with "no space left", which gives a write error
  // without filling a disk.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without buffering the write fails at once, instead of being held back until the close, after
  // the checks.
  std::setvbuf(full, nullptr, _IONBF, 0);
  DisasOutput out(full);
  ::testing::internal::CaptureStderr();
  out.Write("x");
  // The failure is reported through the result and on stderr, so the captured text is fetched only
  // after this call.
  EXPECT_FALSE(out.Finish());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Fail to print to the log file: "), std::string::npos);
  std::fclose(full);
}

}  // namespace
}  // namespace qxdk
