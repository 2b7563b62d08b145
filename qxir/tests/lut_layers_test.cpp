// Records of the two-table and zoned lookup-table kinds: defaults, exact binary layouts, the
// nested and flat JSON forms, every older version they read and the versions they refuse.
#include "qxir/lut_layers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;  // NOLINT: test helpers

// The 24 fields of the oldest record, as JSON values under their bare names.
const std::vector<std::pair<const char*, const char*>> kOldestLutFields = {
    {"dense_shift", "-1"},   {"dense_scale", "2"},   {"dense_beta", "-3"},
    {"dense_min", "-400"},   {"dense_max", "500"},   {"dense_table", "[6, 70000, -40000]"},
    {"sparse_shift", "7"},   {"sparse_scale", "8"},  {"sparse_beta", "9"},
    {"sparse_min", "-1000"}, {"sparse_max", "1100"}, {"sparse_table", "[]"},
    {"left_shift", "13"},    {"left_scale", "14"},   {"left_beta", "-15"},
    {"right_shift", "16"},   {"right_scale", "17"},  {"right_beta", "-18"},
    {"x_min", "-1900"},      {"x_max", "2000"},      {"enable_symmetry", "true"},
    {"symmetry_k", "-22"},   {"symmetry_b", "23"},   {"idx_bits", "5"},
};

// The same 24 values in memory; fields 25 to 33 at their defaults.
LutLayerAttr OldestLutAttr() {
  LutLayerAttr a;
  a.dense_shift = -1;
  a.dense_scale = 2;
  a.dense_beta = -3;
  a.dense_min = -400;
  a.dense_max = 500;
  a.dense_table = {6, 70000, -40000};  // beyond int16: only the conversion limits it
  a.sparse_shift = 7;
  a.sparse_scale = 8;
  a.sparse_beta = 9;
  a.sparse_min = -1000;
  a.sparse_max = 1100;
  a.left_shift = 13;
  a.left_scale = 14;
  a.left_beta = -15;
  a.right_shift = 16;
  a.right_scale = 17;
  a.right_beta = -18;
  a.x_min = -1900;
  a.x_max = 2000;
  a.enable_symmetry = true;
  a.symmetry_k = -22;
  a.symmetry_b = 23;
  a.idx_bits = 5;
  return a;
}

// The 24 fields in the binary form.
std::string OldestLutBytes() {
  return Bytes()
      .I32(-1)
      .I32(2)
      .I32(-3)
      .I32(-400)
      .I32(500)
      .I32s({6, 70000, -40000})
      .I32(7)
      .I32(8)
      .I32(9)
      .I32(-1000)
      .I32(1100)
      .I32s({})
      .I32(13)
      .I32(14)
      .I32(-15)
      .I32(16)
      .I32(17)
      .I32(-18)
      .I32(-1900)
      .I32(2000)
      .Bool(true)
      .I32(-22)
      .I32(23)
      .I32(5)
      .str();
}

// Fields 25 to 32 in the binary form, and the values they carry.
std::string LutFloatBoundBytes() {
  return Bytes().Bool(true).Bool(true).F32(-4.5f).F32(5.25f).F32(-10.5f).F32(11.75f).F32(-19.0f).F32(20.5f).str();
}
void SetLutFloatBounds(LutLayerAttr& a) {
  a.share_table = true;
  a.pointwise_shift = true;
  a.dense_min_float = -4.5f;
  a.dense_max_float = 5.25f;
  a.sparse_min_float = -10.5f;
  a.sparse_max_float = 11.75f;
  a.x_min_float = -19.0f;
  a.x_max_float = 20.5f;
}

std::shared_ptr<LutLayer> FilledLut() {
  auto l = Named<LutLayer>();
  l->attr = OldestLutAttr();
  SetLutFloatBounds(l->attr);
  l->attr.use_float_min_max = true;
  return l;
}

// Zone values 100 * zone + 10 * value + 1, negated for odd values, so that no two are equal.
std::shared_ptr<SLutLayer> FilledSLut() {
  auto l = Named<SLutLayer>();
  SLutZone* zones[] = {&l->attr.dense, &l->attr.sparse, &l->attr.left, &l->attr.right, &l->attr.xmin, &l->attr.xmax};
  for (int z = 0; z < 6; ++z) {
    int32_t* values[] = {&zones[z]->k,   &zones[z]->b,       &zones[z]->lsh,     &zones[z]->rsh,  &zones[z]->min,
                         &zones[z]->max, &zones[z]->neg_min, &zones[z]->neg_max, &zones[z]->neg_k};
    for (int v = 0; v < 9; ++v) *values[v] = (v % 2 ? -1 : 1) * (100 * z + 10 * v + 1);
  }
  l->attr.symmetry_k = -7;
  l->attr.symmetry_b = 8;
  l->attr.sparse_table = {1, -2, 40000};
  l->attr.dense_table = {-3};
  l->attr.enable_symmetry = true;
  l->attr.enable_rounding = true;
  return l;
}

// The SLut record's own part for FilledSLut, zone by zone in the binary form.
std::string FilledSLutBytes(bool with_flags) {
  Bytes b;
  for (int z = 0; z < 6; ++z) {
    for (int v = 0; v < 9; ++v) b.I32((v % 2 ? -1 : 1) * (100 * z + 10 * v + 1));
  }
  b.I32(-7).I32(8).I32s({1, -2, 40000}).I32s({-3});
  if (with_flags) b.Bool(true).Bool(true);
  return b.str();
}

TEST(LutLayersTest, FreshLayersWriteZerosAtTheRegisteredVersion) {
  // LutLayer: 18 int32, 2 empty tables, 3 more int32, 3 flags, 6 floats; SLut: 56 int32, 2 empty
  // tables, 2 flags.
  EXPECT_EQ(WriteBinary({Named<LutLayer>()}), BinaryRecordHead("LutLayer", 4) + std::string(128, '\0'));
  EXPECT_EQ(WriteBinary({Named<SLutLayer>()}), BinaryRecordHead("SLutLayer", 2) + std::string(242, '\0'));
}

TEST(LutLayersTest, BinaryRecordsHoldEveryFieldInRecordOrderAndRoundTrip) {
  const auto lut = FilledLut();
  const std::string lut_bytes = WriteBinary({lut});
  EXPECT_EQ(lut_bytes,
            BinaryRecordHead("LutLayer", 4) + OldestLutBytes() + LutFloatBoundBytes() + Bytes().Bool(true).str());
  const auto lut_loaded = As<LutLayer>(TryReadLayerBinary(lut_bytes, "lut"));
  ASSERT_NE(lut_loaded, nullptr);
  EXPECT_EQ(lut_loaded->attr, lut->attr);

  // The zones in the fixed order dense, sparse, left, right, xmin, xmax; the sparse table
  // before the dense one; the flags last.
  const auto slut = FilledSLut();
  const std::string slut_bytes = WriteBinary({slut});
  EXPECT_EQ(slut_bytes, BinaryRecordHead("SLutLayer", 2) + FilledSLutBytes(true));
  const auto slut_loaded = As<SLutLayer>(TryReadLayerBinary(slut_bytes, "slut"));
  ASSERT_NE(slut_loaded, nullptr);
  EXPECT_EQ(slut_loaded->attr, slut->attr);
}

TEST(LutLayersTest, JsonRecordsUseFlatAttrKeysAndTheNestedSLutObject) {
  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    std::vector<const char*> keys;  // in record order
    const char* absent;             // a key the record must not hold
  };
  const Case kCases[] = {
      {"lut: 33 flat keys",
       FilledLut(),
       {"\"attr.dense_shift\"", "\"attr.dense_table\"", "\"attr.sparse_table\"", "\"attr.x_max\"", "\"attr.idx_bits\"",
        "\"attr.share_table\"", "\"attr.pointwise_shift\"", "\"attr.dense_min_float\"", "\"attr.x_max_float\"",
        "\"attr.use_float_min_max\""},
       "\"attr\":"},
      {"slut: zone keys inside \"attr\", the flags beside it",
       FilledSLut(),
       {"\"attr\":", "\"dense_k\"", "\"dense_neg_k\"", "\"sparse_k\"", "\"left_rsh\"", "\"right_min\"",
        "\"xmin_neg_max\"", "\"xmax_neg_k\"", "\"symmetry_k\"", "\"symmetry_b\"", "\"sparse_table\"", "\"dense_table\"",
        "\"attr.enable_symmetry\"", "\"attr.enable_rounding\""},
       "\"enable_symmetry\""},
  };
  for (const auto& c : kCases) {
    const std::string text = WriteLayerJson(c.layer);
    std::size_t at = text.find("\"value0\"");
    ASSERT_NE(at, std::string::npos) << c.name;
    for (const char* key : c.keys) {
      const std::size_t next = text.find(key, at);
      EXPECT_NE(next, std::string::npos) << c.name << ": " << key << " missing or out of order\n" << text;
      if (next != std::string::npos) at = next;
    }
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name;
    const auto loaded = TryReadLayerJson(text, c.name);
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(WriteBinary({loaded}), WriteBinary({c.layer})) << c.name;
  }
}

TEST(LutLayersTest, OlderLutVersionsLoadTheirFieldsAndLeaveTheRestAtDefaults) {
  LutLayerAttr with_bounds = OldestLutAttr();
  SetLutFloatBounds(with_bounds);
  std::string nested, flat;
  for (const auto& [key, value] : kOldestLutFields) {
    nested += std::string(nested.empty() ? "" : ", ") + "\"" + key + "\": " + value;
    flat += std::string(flat.empty() ? "" : ", ") + "\"attr." + key + "\": " + value;
  }
  const std::string v3_json = flat + R"(, "attr.share_table": true, "attr.pointwise_shift": true,
      "attr.dense_min_float": -4.5, "attr.dense_max_float": 5.25, "attr.sparse_min_float": -10.5,
      "attr.sparse_max_float": 11.75, "attr.x_min_float": -19, "attr.x_max_float": 20.5)";

  struct Case {
    const char* name;
    bool json;
    std::string record;
    LutLayerAttr want;
  };
  const Case kCases[] = {
      {"binary 1", false, BinaryRecordHead("LutLayer", 1) + OldestLutBytes(), OldestLutAttr()},
      {"binary 2: the same bytes as 1", false, BinaryRecordHead("LutLayer", 2) + OldestLutBytes(), OldestLutAttr()},
      {"binary 3: float bounds, not the switch", false,
       BinaryRecordHead("LutLayer", 3) + OldestLutBytes() + LutFloatBoundBytes(), with_bounds},
      {"json 1: nested object with bare keys", true, LayerJsonRecord("LutLayer", 1, "\"attr\": {" + nested + "}"),
       OldestLutAttr()},
      {"json 2: flat keys", true, LayerJsonRecord("LutLayer", 2, flat), OldestLutAttr()},
      {"json 3: an integer for a float bound", true, LayerJsonRecord("LutLayer", 3, v3_json), with_bounds},
  };
  for (const auto& c : kCases) {
    const auto loaded =
        As<LutLayer>(c.json ? TryReadLayerJson(c.record, c.name) : TryReadLayerBinary(c.record, c.name));
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(loaded->attr, c.want) << c.name;
    // Saved again it is a version-4 record with all 33 fields.
    auto want = Named<LutLayer>();
    want->attr = c.want;
    EXPECT_EQ(WriteBinary({loaded}), WriteBinary({want})) << c.name;
  }
}

// FilledSLut's nested "attr" object, written out by hand.
std::string FilledSLutJson() {
  const char* const zones[] = {"dense", "sparse", "left", "right", "xmin", "xmax"};
  const char* const values[] = {"k", "b", "lsh", "rsh", "min", "max", "neg_min", "neg_max", "neg_k"};
  std::string text = "\"attr\": {";
  for (int z = 0; z < 6; ++z) {
    for (int v = 0; v < 9; ++v) {
      text += "\"" + std::string(zones[z]) + "_" + values[v] +
              "\": " + std::to_string((v % 2 ? -1 : 1) * (100 * z + 10 * v + 1)) + ", ";
    }
  }
  return text + R"("symmetry_k": -7, "symmetry_b": 8, "sparse_table": [1, -2, 40000], "dense_table": [-3]})";
}

TEST(LutLayersTest, SLutVersionsLoadTheFlagsOnlyFromTheSecond) {
  SLutLayerAttr without_flags = FilledSLut()->attr;
  without_flags.enable_symmetry = false;
  without_flags.enable_rounding = false;
  struct Case {
    const char* name;
    bool json;
    std::string record;
    SLutLayerAttr want;
  };
  const Case kCases[] = {
      {"binary 1", false, BinaryRecordHead("SLutLayer", 1) + FilledSLutBytes(false), without_flags},
      {"json 1: the nested object alone", true, LayerJsonRecord("SLutLayer", 1, FilledSLutJson()), without_flags},
      {"json 2: the flags beside the nested object", true,
       LayerJsonRecord("SLutLayer", 2,
                       FilledSLutJson() + R"(, "attr.enable_symmetry": true, "attr.enable_rounding": true)"),
       FilledSLut()->attr},
  };
  for (const auto& c : kCases) {
    const auto loaded =
        As<SLutLayer>(c.json ? TryReadLayerJson(c.record, c.name) : TryReadLayerBinary(c.record, c.name));
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(loaded->attr, c.want) << c.name;
  }
}

TEST(LutLayersTest, JsonRecordsInTheWrongFormFail) {
  std::string flat;
  for (const auto& [key, value] : kOldestLutFields) {
    flat += std::string(flat.empty() ? "" : ", ") + "\"attr." + key + "\": " + value;
  }
  struct Case {
    const char* name;
    std::string text;
    const char* failure;
  };
  const Case kCases[] = {
      {"lut 1 with flat keys", LayerJsonRecord("LutLayer", 1, flat),
       "JSON Parsing failed - provided NVP (attr) not found"},
      {"lut 2 with a fraction for an integer",
       LayerJsonRecord("LutLayer", 2, std::string(flat).replace(flat.find("-1900"), 5, "3.5")),
       "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
  };
  for (const auto& c : kCases) EXPECT_EQ(LayerJsonReadFailure(c.text), c.failure) << c.name;
}

}  // namespace
}  // namespace qxdk::qxir
