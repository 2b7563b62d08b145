// The kinds table agrees with the kind classes, the display names and the archive registrations.
#include "qxir/layer_kinds.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/archive_impl.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

struct KindRow {
  int code;
  const char* display_name;
  const char* class_name;
  std::uint32_t version;
  std::uint32_t oldest;
  std::function<std::shared_ptr<Layer>()> make;
  std::type_index type;
};

const std::vector<KindRow>& KindRows() {
  static const std::vector<KindRow> rows = {
#define QXIR_LAYER(code, type_name, cls, version, oldest, family) \
  {code,       #type_name, #cls, version, oldest, [] { return std::shared_ptr<Layer>(std::make_shared<cls>()); },         \
   typeid(cls)},
#include "qxir/layer_kinds.def"
  };
  return rows;
}

TEST(LayerKindsTest, EveryCodeAppearsOnceAndClassesCoverAllButFive) {
  std::set<int> codes;
  int rows = 0;
#define QXIR_LAYER(code, type_name, cls, version, oldest, family) \
  ++rows;                                                         \
  EXPECT_TRUE(codes.insert(code).second) << #cls;
#define QXIR_LAYER_CODE(code, type_name) EXPECT_TRUE(codes.insert(code).second) << #type_name;
#include "qxir/layer_kinds.def"
  EXPECT_EQ(rows, 94);
  EXPECT_EQ(codes.size(), 99u);
  EXPECT_EQ(*codes.begin(), 0);
  EXPECT_EQ(*codes.rbegin(), 98);
  for (int unused : {0, 11, 31, 32, 97}) {
    for (const auto& row : KindRows()) EXPECT_NE(row.code, unused) << row.class_name;
  }
}

TEST(LayerKindsTest, ClassesReturnTheirCodeAndTheCodeItsName) {
  std::set<std::string> names;
  for (const auto& row : KindRows()) {
    const auto layer = row.make();
    EXPECT_EQ(layer->GetLayerType(), row.code) << row.class_name;
    EXPECT_STREQ(LayerTypeName(row.code), row.display_name) << row.class_name;
    EXPECT_TRUE(layer->name.empty() && layer->input_tensors.empty() && layer->output_tensors.empty() &&
                layer->annotation.empty())
        << row.class_name;
    EXPECT_TRUE(names.insert(row.class_name).second) << row.class_name;
    EXPECT_GE(row.version, row.oldest) << row.class_name;
  }
}

TEST(LayerKindsTest, DisplayNamesThatAreEasyToGetWrong) {
  struct Case {
    const char* name;
    std::int32_t code;
    const char* want;
  };
  const Case kCases[] = {
      {"unused code keeps its name", 97, "Layer_number"},
      {"last code", 98, "InputOutputOrder"},
      {"first unused code", 0, "Unknown"},
      {"past the table", 99, ""},
      {"negative", -1, ""},
      {"misspelt family", 61, "ElmentwiseBitAnd"},
      {"lower-case k", 74, "Topk"},
      {"upper-case K", 95, "TopK"},
      {"shuffle", 39, "TnxQuantiShuffle"},
      {"upper-case kind", 41, "SELEMENTWISE_ADD"},
  };
  for (const auto& c : kCases) EXPECT_STREQ(LayerTypeName(c.code), c.want) << c.name;
  EXPECT_EQ(ShuffleLayer().GetLayerType(), 39);
  EXPECT_EQ(TopKLayer().GetLayerType(), 74);
  EXPECT_EQ(TopKElementsLayer().GetLayerType(), 95);
  EXPECT_EQ(RoiResizeLayer::kLayerType, Layer::RoiResize);
}

TEST(LayerKindsTest, EveryClassIsRegisteredByNameWithItsVersion) {
  using cereal::detail::InputBindingMap;
  using cereal::detail::OutputBindingMap;
  using cereal::detail::StaticObject;
  const auto& binary_in = StaticObject<InputBindingMap<cereal::BinaryInputArchive>>::getInstance().map;
  const auto& json_in = StaticObject<InputBindingMap<cereal::JSONInputArchive>>::getInstance().map;
  const auto& binary_out = StaticObject<OutputBindingMap<cereal::BinaryOutputArchive>>::getInstance().map;
  const auto& json_out = StaticObject<OutputBindingMap<cereal::JSONOutputArchive>>::getInstance().map;
  const auto& versions = StaticObject<cereal::detail::Versions>::getInstance().mapping;

  auto check = [&](const std::string& name, std::type_index type, std::uint32_t version) {
    EXPECT_EQ(binary_in.count(name), 1u) << name;
    EXPECT_EQ(json_in.count(name), 1u) << name;
    EXPECT_EQ(binary_out.count(type), 1u) << name;
    EXPECT_EQ(json_out.count(type), 1u) << name;
    const auto found = versions.find(type.hash_code());
    ASSERT_NE(found, versions.end()) << name;
    EXPECT_EQ(found->second, version) << name;
  };
  for (const auto& row : KindRows()) {
    check(std::string("qxdk::qxir::") + row.class_name, row.type, row.version);
  }
  check("qxdk::qxir::Tensor", typeid(Tensor), 3);
  EXPECT_EQ(binary_in.size(), 95u);
  EXPECT_EQ(versions.at(std::type_index(typeid(Layer)).hash_code()), 1u);
}

// Every kind comes back as its own class, with its base part, from both archive forms.
TEST(LayerKindsTest, EveryKindRoundTripsThroughBothArchives) {
  LayerList model;
  for (const auto& row : KindRows()) {
    auto layer = row.make();
    layer->name = row.class_name;
    layer->annotation = row.display_name;
    model.push_back(layer);
  }
  const LayerList from_binary = ReadBinary(WriteBinary(model));
  const LayerList from_json = ReadJson(WriteJson(model));
  for (const auto* loaded : {&from_binary, &from_json}) {
    ASSERT_EQ(loaded->size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      const Layer& got = *(*loaded)[i];
      EXPECT_EQ(std::type_index(typeid(got)), KindRows()[i].type) << KindRows()[i].class_name;
      EXPECT_EQ(got.name, model[i]->name);
      EXPECT_EQ(got.annotation, model[i]->annotation);
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir
