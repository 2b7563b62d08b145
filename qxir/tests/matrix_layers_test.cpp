// Records of the matrix, softmax and normalisation kinds: defaults, exact binary layouts, both
// archive forms, every older version they read and the versions they refuse.
#include "qxir/matrix_layers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;  // NOLINT: test helpers

using MakeLayer = std::function<std::shared_ptr<Layer>()>;

// Every field away from its default, with values that tell neighbouring fields apart.
std::shared_ptr<Layer> FilledLayerNorm() {
  auto l = Named<LayerNormLayer>();
  l->enable_rounding = true;
  l->table_param_is_str = true;
  l->round_mode = round_mode_t::ROUND;
  l->gamma_ = {1, -2};
  l->beta_ = {3};
  l->gamma_shift_ = {-4, 5, 6};
  l->beta_shift_ = {7};
  l->output_scale = {1000, -1};
  l->accu_right_shift = {-3};
  l->output_right_shift = {4, -128};
  return l;
}

std::shared_ptr<Layer> FilledSoftmax() {
  auto l = Named<SoftmaxLayer>();
  l->preserve_shape = true;
  l->max_value_only = true;
  l->table_param_is_str = true;
  l->exp_table = {10, -20, 30};
  l->exp_shift = -5;
  l->middle_right_shift = 9;
  l->output_scale = {77};
  l->accu_right_shift = {-1, 2};
  l->output_right_shift = {3};
  l->enable_rounding = true;
  l->round_mode = round_mode_t::CEIL;
  return l;
}

std::shared_ptr<Layer> FilledSLinear() {
  auto l = Named<SLinear>();
  l->enable_rounding = true;
  l->bias_left_shift_ = {1};
  l->output_scale_ = {2, 3};
  l->accu_right_shift_ = {-4};
  l->output_right_shift_ = {5, 6, 7};
  l->sumin_left_shift_ = {-8};
  l->sumin_scale_ = {90000};
  return l;
}

std::shared_ptr<Layer> FilledLinearPolynomial() {
  auto l = Named<LinearPolynomial>();
  l->precision = 4294967295u;
  l->per_channel_mode = true;
  return l;
}

std::shared_ptr<Layer> FilledGemm() {
  auto l = Named<GemmLayer>();
  l->alpha_ = 1;
  l->beta_ = -7;
  l->is_transa_ = true;
  l->is_transb_ = true;
  return l;
}

std::shared_ptr<Layer> FilledSGemm() {
  auto l = Named<SGemmLayer>();
  l->alpha_ = 2;
  l->beta_ = 3;
  l->is_transa_ = true;
  l->is_transb_ = false;
  l->enable_rounding_ = true;
  l->output_scale_ = {-9};
  l->accu_right_shift_ = {1, 2};
  l->output_right_shift_ = {-3};
  return l;
}

TEST(MatrixLayersTest, FreshLayersWriteTheirDefaultsAtTheRegisteredVersion) {
  struct Case {
    const char* name;
    MakeLayer make;
    const char* cls;
    std::uint32_t version;
    std::string fields;
  };
  const Case kCases[] = {
      {"layer norm: flags, round mode, seven empty lists", [] { return Named<LayerNormLayer>(); }, "LayerNormLayer", 2,
       std::string(1 + 1 + 4 + 7 * 8, '\0')},
      {"softmax: eleven fields", [] { return Named<SoftmaxLayer>(); }, "SoftmaxLayer", 6,
       std::string(1 + 1 + 1 + 8 + 1 + 1 + 3 * 8 + 1 + 4, '\0')},
      {"slinear: flag, six empty lists", [] { return Named<SLinear>(); }, "SLinear", 1, std::string(1 + 6 * 8, '\0')},
      {"linear polynomial: precision 8", [] { return Named<LinearPolynomial>(); }, "LinearPolynomial", 1,
       Bytes().U32(8).Bool(false).str()},
      {"gemm: 10 bytes", [] { return Named<GemmLayer>(); }, "GemmLayer", 1, std::string(10, '\0')},
      {"sgemm: 35 bytes", [] { return Named<SGemmLayer>(); }, "SGemmLayer", 2, std::string(35, '\0')},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WriteBinary({c.make()}), BinaryRecordHead(c.cls, c.version) + c.fields) << c.name;
  }
}

TEST(MatrixLayersTest, BinaryRecordsHoldEveryFieldInRecordOrder) {
  struct Case {
    const char* name;
    MakeLayer make;
    const char* cls;
    std::uint32_t version;
    std::string fields;
  };
  const Case kCases[] = {
      {"layer norm: table flag between rounding flag and round mode", FilledLayerNorm, "LayerNormLayer", 2,
       Bytes()
           .Bool(true)
           .Bool(true)
           .I32(2)
           .I32s({1, -2})
           .I32s({3})
           .I32s({-4, 5, 6})
           .I32s({7})
           .I32s({1000, -1})
           .I8s({-3})
           .I8s({4, -128})
           .str()},
      {"softmax: all eleven in table order", FilledSoftmax, "SoftmaxLayer", 6,
       Bytes()
           .Bool(true)
           .Bool(true)
           .Bool(true)
           .I32s({10, -20, 30})
           .I8(-5)
           .I8(9)
           .I32s({77})
           .I8s({-1, 2})
           .I8s({3})
           .Bool(true)
           .I32(3)
           .str()},
      {"slinear", FilledSLinear, "SLinear", 1,
       Bytes().Bool(true).I8s({1}).I32s({2, 3}).I8s({-4}).I8s({5, 6, 7}).I8s({-8}).I32s({90000}).str()},
      {"linear polynomial", FilledLinearPolynomial, "LinearPolynomial", 1, Bytes().U32(4294967295u).Bool(true).str()},
      {"gemm", FilledGemm, "GemmLayer", 1, Bytes().I32(1).I32(-7).Bool(true).Bool(true).str()},
      {"sgemm: rounding flag after the vectors", FilledSGemm, "SGemmLayer", 2,
       Bytes().I32(2).I32(3).Bool(true).Bool(false).I32s({-9}).I8s({1, 2}).I8s({-3}).Bool(true).str()},
  };
  for (const auto& c : kCases) {
    const auto layer = c.make();
    const std::string bytes = WriteBinary({layer});
    EXPECT_EQ(bytes, BinaryRecordHead(c.cls, c.version) + c.fields) << c.name;
    // Loading gives back what was saved: saving the loaded layer again writes the same bytes.
    const auto loaded = TryReadLayerBinary(bytes, c.name);
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(loaded->GetLayerType(), layer->GetLayerType()) << c.name;
    EXPECT_EQ(WriteBinary({loaded}), bytes) << c.name;
  }
}

TEST(MatrixLayersTest, JsonRecordsUseTheFieldKeysAndRoundTrip) {
  struct Case {
    const char* name;
    MakeLayer make;
    std::vector<const char*> keys;  // in record order
  };
  const Case kCases[] = {
      {"layer norm",
       FilledLayerNorm,
       {"\"enable_rounding\"", "\"table_param_is_str\"", "\"round_mode\"", "\"gamma_\"", "\"beta_\"",
        "\"gamma_shift_\"", "\"beta_shift_\"", "\"output_scale\"", "\"accu_right_shift\"", "\"output_right_shift\""}},
      {"softmax",
       FilledSoftmax,
       {"\"preserve_shape\"", "\"max_value_only\"", "\"table_param_is_str\"", "\"exp_table\"", "\"exp_shift\"",
        "\"middle_right_shift\"", "\"output_scale\"", "\"accu_right_shift\"", "\"output_right_shift\"",
        "\"enable_rounding\"", "\"round_mode\""}},
      {"slinear: trailing underscores on the lists",
       FilledSLinear,
       {"\"enable_rounding\"", "\"bias_left_shift_\"", "\"output_scale_\"", "\"accu_right_shift_\"",
        "\"output_right_shift_\"", "\"sumin_left_shift_\"", "\"sumin_scale_\""}},
      {"linear polynomial", FilledLinearPolynomial, {"\"precision\"", "\"per_channel_mode\""}},
      {"gemm", FilledGemm, {"\"alpha_\"", "\"beta_\"", "\"is_transa_\"", "\"is_transb_\""}},
      {"sgemm",
       FilledSGemm,
       {"\"alpha_\"", "\"beta_\"", "\"is_transa_\"", "\"is_transb_\"", "\"output_scale_\"", "\"accu_right_shift_\"",
        "\"output_right_shift_\"", "\"enable_rounding_\""}},
  };
  for (const auto& c : kCases) {
    const auto layer = c.make();
    const std::string text = WriteLayerJson(layer);
    std::size_t at = text.find("\"value0\"");
    ASSERT_NE(at, std::string::npos) << c.name << ": the base part comes first";
    for (const char* key : c.keys) {
      const std::size_t next = text.find(key, at);
      EXPECT_NE(next, std::string::npos) << c.name << ": " << key << " missing or out of order\n" << text;
      if (next != std::string::npos) at = next;
    }
    const auto loaded = TryReadLayerJson(text, c.name);
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(WriteBinary({loaded}), WriteBinary({layer})) << c.name;
  }
}

TEST(MatrixLayersTest, OlderBinaryVersionsLoadWithDefaultsForWhatTheyLack) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    std::string fields;
    MakeLayer want;
  };
  const Case kCases[] = {
      {"softmax 2: preserve_shape alone", "SoftmaxLayer", 2, Bytes().Bool(true).str(),
       [] {
         auto l = Named<SoftmaxLayer>();
         l->preserve_shape = true;
         return l;
       }},
      {"softmax 3: the table and its shift", "SoftmaxLayer", 3, Bytes().Bool(true).Bool(true).I32s({5, 6}).I8(-2).str(),
       [] {
         auto l = Named<SoftmaxLayer>();
         l->preserve_shape = l->max_value_only = true;
         l->exp_table = {5, 6};
         l->exp_shift = -2;
         return l;
       }},
      {"softmax 4: requantisation without the middle shift", "SoftmaxLayer", 4,
       Bytes().Bool(false).Bool(true).I32s({1}).I8(3).I32s({4}).I8s({-5}).I8s({6}).Bool(true).I32(1).str(),
       [] {
         auto l = Named<SoftmaxLayer>();
         l->max_value_only = true;
         l->exp_table = {1};
         l->exp_shift = 3;
         l->output_scale = {4};
         l->accu_right_shift = {-5};
         l->output_right_shift = {6};
         l->enable_rounding = true;
         l->round_mode = round_mode_t::FLOOR;
         return l;
       }},
      {"softmax 5: middle shift after the table shift, no table flag", "SoftmaxLayer", 5,
       Bytes().Bool(true).Bool(false).I32s({}).I8(7).I8(-8).I32s({9}).I8s({}).I8s({1}).Bool(false).I32(2).str(),
       [] {
         auto l = Named<SoftmaxLayer>();
         l->preserve_shape = true;
         l->exp_shift = 7;
         l->middle_right_shift = -8;
         l->output_scale = {9};
         l->output_right_shift = {1};
         l->round_mode = round_mode_t::ROUND;
         return l;
       }},
      {"layer norm 1: round mode right after the rounding flag", "LayerNormLayer", 1,
       Bytes().Bool(true).I32(3).I32s({1}).I32s({2}).I32s({3}).I32s({4}).I32s({5}).I8s({6}).I8s({7}).str(),
       [] {
         auto l = Named<LayerNormLayer>();
         l->enable_rounding = true;
         l->round_mode = round_mode_t::CEIL;
         l->gamma_ = {1};
         l->beta_ = {2};
         l->gamma_shift_ = {3};
         l->beta_shift_ = {4};
         l->output_scale = {5};
         l->accu_right_shift = {6};
         l->output_right_shift = {7};
         return l;
       }},
      {"sgemm 1: no rounding flag", "SGemmLayer", 1,
       Bytes().I32(2).I32(3).Bool(true).Bool(false).I32s({-9}).I8s({1, 2}).I8s({-3}).str(),
       [] {
         auto l = std::static_pointer_cast<SGemmLayer>(FilledSGemm());
         l->enable_rounding_ = false;
         return l;
       }},
  };
  for (const auto& c : kCases) {
    const auto loaded = TryReadLayerBinary(BinaryRecordHead(c.cls, c.version) + c.fields, c.name);
    ASSERT_NE(loaded, nullptr) << c.name;
    // Saved again, the layer is a record of the registered version holding the loaded values
    // and the defaults: exactly what the expected layer writes.
    EXPECT_EQ(WriteBinary({loaded}), WriteBinary({c.want()})) << c.name;
  }
}

TEST(MatrixLayersTest, OlderJsonVersionsReadOnlyTheKeysTheyHold) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    std::string fields;
    MakeLayer want;
  };
  const Case kCases[] = {
      {"softmax 2", "SoftmaxLayer", 2, R"("preserve_shape": true)",
       [] {
         auto l = Named<SoftmaxLayer>();
         l->preserve_shape = true;
         return l;
       }},
      {"softmax 4 ignores a middle shift it does not hold", "SoftmaxLayer", 4,
       R"("preserve_shape": false, "max_value_only": false, "exp_table": [2], "exp_shift": 1,
          "middle_right_shift": 5, "output_scale": [], "accu_right_shift": [], "output_right_shift": [],
          "enable_rounding": false, "round_mode": 0)",
       [] {
         auto l = Named<SoftmaxLayer>();
         l->exp_table = {2};
         l->exp_shift = 1;
         return l;
       }},
      {"layer norm 1", "LayerNormLayer", 1,
       R"("enable_rounding": true, "round_mode": 2, "gamma_": [1], "beta_": [], "gamma_shift_": [], "beta_shift_": [],
          "output_scale": [], "accu_right_shift": [], "output_right_shift": [-1])",
       [] {
         auto l = Named<LayerNormLayer>();
         l->enable_rounding = true;
         l->round_mode = round_mode_t::ROUND;
         l->gamma_ = {1};
         l->output_right_shift = {-1};
         return l;
       }},
      {"sgemm 1", "SGemmLayer", 1,
       R"("alpha_": 1, "beta_": 0, "is_transa_": false, "is_transb_": true, "output_scale_": [8],
          "accu_right_shift_": [], "output_right_shift_": [2])",
       [] {
         auto l = Named<SGemmLayer>();
         l->alpha_ = 1;
         l->is_transb_ = true;
         l->output_scale_ = {8};
         l->output_right_shift_ = {2};
         return l;
       }},
      {"8-bit values keep their low 8 bits", "SoftmaxLayer", 4,
       R"("preserve_shape": false, "max_value_only": false, "exp_table": [], "exp_shift": 200, "output_scale": [],
          "accu_right_shift": [300, -129], "output_right_shift": [], "enable_rounding": false, "round_mode": 0)",
       [] {
         auto l = Named<SoftmaxLayer>();
         l->exp_shift = -56;
         l->accu_right_shift = {44, 127};
         return l;
       }},
  };
  for (const auto& c : kCases) {
    const std::string text = LayerJsonRecord(c.cls, c.version, c.fields);
    const auto loaded = TryReadLayerJson(text, c.name);
    ASSERT_NE(loaded, nullptr) << c.name;
    EXPECT_EQ(WriteBinary({loaded}), WriteBinary({c.want()})) << c.name;
  }
}

TEST(MatrixLayersTest, JsonRecordsWithoutAKeyOfTheirVersionFail) {
  struct Case {
    const char* name;
    std::string text;
    const char* failure;
  };
  const Case kCases[] = {
      {"slinear spelled without the underscore",
       LayerJsonRecord("SLinear", 1,
                       R"("enable_rounding": false, "bias_left_shift_": [], "output_scale_": [], "accu_right_shift": [],
                     "output_right_shift_": [], "sumin_left_shift_": [], "sumin_scale_": [])"),
       "JSON Parsing failed - provided NVP (accu_right_shift_) not found"},
      {"softmax 6 without its middle shift",
       LayerJsonRecord(
           "SoftmaxLayer", 6,
           R"("preserve_shape": false, "max_value_only": false, "table_param_is_str": false, "exp_table": [],
                     "exp_shift": 0, "output_scale": [], "accu_right_shift": [], "output_right_shift": [],
                     "enable_rounding": false, "round_mode": 0)"),
       "JSON Parsing failed - provided NVP (middle_right_shift) not found"},
  };
  for (const auto& c : kCases) EXPECT_EQ(LayerJsonReadFailure(c.text), c.failure) << c.name;
}

}  // namespace
}  // namespace qxdk::qxir
