// Data-movement layer kinds: defaults, round trips through both archive forms, exact binary
// records, older gather records, JSON keys and refused values, and the version report.
#include "qxir/movement_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "qxir/archive_impl.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

using TensorList = std::vector<std::shared_ptr<Tensor>>;

// A one-layer archive of class `cls` stored with `version`: layer "l" without tensors, its base
// part (twice for the gather kind) and then `attributes`.
std::string OneLayerRecord(const std::string& cls, std::uint32_t version, const Bytes& attributes) {
  Bytes b;
  b.Append(BinaryRecordHead(cls, version));
  // The gather record repeats its base part. The copy has no version number, because the archive
  // stores a class's version once and the head already holds the base version: name, two zero
  // tensor counts and an empty annotation are all that follow.
  if (cls == "GatherLayer") b.Str(kRecordLayerName).U64(0).U64(0).Str("");
  return b.Append(attributes).str();
}

// The attribute fields of each kind, for comparing two layers of the kind.
auto Fields(const TopKLayer& l) { return std::tie(l.topk, l.score_channel_index); }
// Kinds without attributes give an empty tuple. Two empty tuples compare equal, so for these kinds
// a comparison checks the class alone.
auto Fields(const TileLayer&) { return std::tie(); }
auto Fields(const ViewLayer& l) { return std::tie(l.shape); }
auto Fields(const TransposeLayer& l) { return std::tie(l.perm); }
auto Fields(const CropLayer& l) { return std::tie(l.rect); }
auto Fields(const ScatterLayer&) { return std::tie(); }
auto Fields(const RollLayer& l) { return std::tie(l.shifts, l.dims); }
auto Fields(const RleLayer&) { return std::tie(); }
auto Fields(const SpaceToBatchLayer& l) { return std::tie(l.factor); }
auto Fields(const BatchToSpaceLayer& l) { return std::tie(l.factor); }
// The order here is that of the comparisons, not of the record: the record puts norm_dims and
// norm_range before the two counts. Expected tuples must follow this order.
auto Fields(const GatherLayer& l) {
  return std::tie(l.voxel_size, l.coors_range, l.max_points, l.max_voxel, l.norm_dims, l.norm_range, l.use_max);
}
auto Fields(const OnnxGatherLayer& l) { return std::tie(l.axis_); }
auto Fields(const GatherElementsLayer& l) { return std::tie(l.axis_); }
auto Fields(const TopKElementsLayer& l) { return std::tie(l.k, l.dim, l.largest, l.sorted, l.index); }
auto Fields(const InputOutputOrderLayer& l) { return std::tie(l.input_tensor_name_list_, l.output_tensor_name_list_); }

// One layer of each kind with a non-default value in every field, and how to compare it.
struct KindCase {
  const char* name;
  std::shared_ptr<Layer> layer;
  // Holds the comparison for the concrete class, because Fields is chosen by static type and the
  // layer above is known just as a Layer.
  std::function<bool(const Layer&, const Layer&)> same_fields;
};

// T comes from the pointer's type at the call, so the right Fields overload is fixed there, before
// the pointer is turned into a base pointer.
template <class T>
KindCase Kind(const char* name, std::shared_ptr<T> layer) {
  // The pointer casts give null for a layer of another class, so a load that produced the wrong
  // kind compares as different instead of throwing.
  return {name, layer, [](const Layer& a, const Layer& b) {
            const auto* x = dynamic_cast<const T*>(&a);
            const auto* y = dynamic_cast<const T*>(&b);
            return x != nullptr && y != nullptr && Fields(*x) == Fields(*y);
          }};
}

// A chain of all kinds over shared tensors: layer i reads tensor i and writes tensor i + 1, so
// each tensor after the first appears once as an output and once as an input.
struct AllKindsFixture {
  // The position in this list is also the position in the model and the number in the tensor
  // names, which ExpectSameModel relies on.
  std::vector<KindCase> kinds;
  // Holds the same layer objects as `kinds`, so what is saved is exactly what the loaded layers
  // are compared with.
  LayerList model;

  AllKindsFixture() {
    auto topk = std::make_shared<TopKLayer>();
    topk->topk = 100;
    topk->score_channel_index = 4;
    auto view = std::make_shared<ViewLayer>();
    // 4294967295 is the largest 32-bit value; it would come back changed if a form read or wrote
    // it as a signed number.
    view->shape = {1, 4294967295u, 0};
    auto transpose = std::make_shared<TransposeLayer>();
    transpose->perm = {0, 3, 1, 2};
    auto crop = std::make_shared<CropLayer>();
    crop->rect = {2, 1, 10, 7};
    auto roll = std::make_shared<RollLayer>();
    // The last value is the smallest 32-bit integer. It is written as a difference because
    // 2147483648 does not fit an int, so negating it directly would not give an int constant.
    roll->shifts = {1, -1, -2147483647 - 1};
    roll->dims = {1, 2};
    auto s2b = std::make_shared<SpaceToBatchLayer>();
    // The two numbers differ, so a swapped pair would show.
    s2b->factor = {2, 3};
    auto b2s = std::make_shared<BatchToSpaceLayer>();
    b2s->factor = {4, 5};
    auto gather = std::make_shared<GatherLayer>();
    gather->voxel_size = {0.25f, 0.5f, 4.0f};
    // 70.4 has no exact binary value, so the JSON form must write enough digits for the same float
    // to come back.
    gather->coors_range = {0.0f, -40.0f, -3.0f, 70.4f, 40.0f, 1.0f};
    gather->max_points = 32;
    gather->max_voxel = 100;
    gather->norm_dims = {0, -1, 2};
    gather->norm_range = {-1.5f, 1.5f};
    // The default is true, so a flag that was lost on the way would be noticed.
    gather->use_max = false;
    auto onnx_gather = std::make_shared<OnnxGatherLayer>();
    onnx_gather->axis_ = 4294967295u;
    auto gather_elements = std::make_shared<GatherElementsLayer>();
    gather_elements->axis_ = 3;
    auto topk_elements = std::make_shared<TopKElementsLayer>();
    topk_elements->k = 5;
    topk_elements->dim = 1;
    // All three flags are the opposite of their defaults, for the same reason as use_max above.
    topk_elements->largest = false;
    topk_elements->sorted = true;
    topk_elements->index = false;
    auto order = std::make_shared<InputOutputOrderLayer>();
    // A quote, a backslash, a line break and an empty name: the JSON form has to escape the first
    // three and keep the last as an element.
    order->input_tensor_name_list_ = {"in \"0\"\\", "in\n1", ""};
    order->output_tensor_name_list_ = {"out"};

    kinds = {
        Kind("TopKLayer", topk),
        Kind("TileLayer", std::make_shared<TileLayer>()),
        Kind("ViewLayer", view),
        Kind("TransposeLayer", transpose),
        Kind("CropLayer", crop),
        Kind("ScatterLayer", std::make_shared<ScatterLayer>()),
        Kind("RollLayer", roll),
        Kind("RleLayer", std::make_shared<RleLayer>()),
        Kind("SpaceToBatchLayer", s2b),
        Kind("BatchToSpaceLayer", b2s),
        Kind("GatherLayer", gather),
        Kind("OnnxGatherLayer", onnx_gather),
        Kind("GatherElementsLayer", gather_elements),
        Kind("TopKElementsLayer", topk_elements),
        Kind("InputOutputOrderLayer", order),
    };
    TensorList tensors;
    // Runs one past the last kind, since the last layer needs an output: 15 kinds use 16 tensors,
    // t0 to t15.
    for (std::size_t i = 0; i <= kinds.size(); ++i) {
      tensors.push_back(std::make_shared<Tensor>("t" + std::to_string(i), std::vector<std::uint32_t>{1, 2, 3, 4}));
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // The base fields are filled through the shared object, so the entries in `kinds` and in
      // `model` both see them.
      Layer& l = *kinds[i].layer;
      l.name = std::string("layer ") + kinds[i].name;
      l.annotation = "note " + std::to_string(i);
      l.input_tensors = {tensors[i]};
      l.output_tensors = {tensors[i + 1]};
      model.push_back(kinds[i].layer);
    }
  }

  // Compares a loaded model with the fixture, position by position. A failed ASSERT leaves this
  // helper alone, so the calling test goes on with its next check; `form` tells in the message
  // which archive form was read.
  void ExpectSameModel(const LayerList& loaded, const char* form) const {
    ASSERT_EQ(loaded.size(), kinds.size()) << form;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const KindCase& c = kinds[i];
      ASSERT_NE(loaded[i], nullptr) << form << " " << c.name;
      const Layer& got = *loaded[i];
      // typeid of a reference to a polymorphic object gives the class it really has, so a derived
      // or sibling class is not accepted as the expected one.
      EXPECT_EQ(typeid(got), typeid(*c.layer)) << form << " " << c.name;
      EXPECT_TRUE(c.same_fields(got, *c.layer)) << form << " " << c.name;
      EXPECT_EQ(got.name, c.layer->name) << form << " " << c.name;
      EXPECT_EQ(got.annotation, c.layer->annotation) << form << " " << c.name;
      ASSERT_EQ(got.input_tensors.size(), 1u) << form << " " << c.name;
      ASSERT_EQ(got.output_tensors.size(), 1u) << form << " " << c.name;
      EXPECT_EQ(got.input_tensors[0]->name, "t" + std::to_string(i)) << form << " " << c.name;
      // The first layer has no predecessor. For the others the pointers are compared, not the
      // names, since two copies of a tensor would have equal names.
      if (i > 0) {
        EXPECT_EQ(got.input_tensors[0].get(), loaded[i - 1]->output_tensors[0].get())
            << form << " " << c.name << ": the tensor between two layers stays one object";
      }
    }
  }
};

// Fields returns references into its argument. The temporary layers below live until the
// comparison in their statement is finished, so the references stay valid; a tuple kept in a
// variable would outlive them.
TEST(MovementLayersTest, DefaultsOfEveryKind) {
  using U32s = std::vector<std::uint32_t>;
  using Factor = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(Fields(TopKLayer()), std::make_tuple(0u, 0u));
  EXPECT_EQ(Fields(ViewLayer()), std::make_tuple(U32s{}));
  EXPECT_EQ(Fields(TransposeLayer()), std::make_tuple(U32s{}));
  EXPECT_EQ(Fields(CropLayer()), std::make_tuple(U32s{}));
  EXPECT_EQ(Fields(RollLayer()), std::make_tuple(std::vector<std::int32_t>{}, U32s{}));
  EXPECT_EQ(Fields(SpaceToBatchLayer()), std::make_tuple(Factor{0, 0}));
  EXPECT_EQ(Fields(BatchToSpaceLayer()), std::make_tuple(Factor{0, 0}));
  EXPECT_EQ(Fields(GatherLayer()), std::make_tuple(std::vector<float>{}, std::vector<float>{}, 0u, 0u,
                                                   std::vector<std::int32_t>{}, std::vector<float>{}, true))
      << "use_max starts true";
  EXPECT_EQ(Fields(OnnxGatherLayer()), std::make_tuple(0u));
  EXPECT_EQ(Fields(GatherElementsLayer()), std::make_tuple(0u));
  EXPECT_EQ(Fields(TopKElementsLayer()), std::make_tuple(0u, 0u, true, false, true))
      << "largest, unsorted, with indices";
  EXPECT_EQ(Fields(InputOutputOrderLayer()), std::make_tuple(std::vector<std::string>{}, std::vector<std::string>{}));

  // The base constructor leaves the attributes at their defaults as well.
  auto t = std::make_shared<Tensor>("x", std::vector<std::uint32_t>{1});
  // One tensor serves as input and output; just the name and the attributes matter here.
  const TopKElementsLayer built("top", {t}, {t});
  EXPECT_EQ(built.name, "top");
  EXPECT_EQ(Fields(built), Fields(TopKElementsLayer()));
}

// Each form is checked in two ways: the loaded layers against the fixture, then the text of a
// second save against the first. The second check also covers parts that ExpectSameModel does not
// compare, such as tensor shapes.
TEST(MovementLayersTest, EveryKindRoundTripsThroughBothArchiveForms) {
  AllKindsFixture f;
  const std::string binary = WriteBinary(f.model);
  f.ExpectSameModel(ReadBinary(binary), "binary");
  EXPECT_EQ(WriteBinary(ReadBinary(binary)), binary) << "a loaded model writes the same bytes";

  const std::string json = WriteJson(f.model);
  f.ExpectSameModel(ReadJson(json), "json");
  EXPECT_EQ(WriteJson(ReadJson(json)), json);
}

// Exact binary records: fixed-width values without counts, pairs as first then second, vectors
// as a count and the packed elements, flags as one byte each.
TEST(MovementLayersTest, BinaryRecordsHaveTheExactLayout) {
  auto transpose = std::make_shared<TransposeLayer>();
  transpose->perm = {0, 3, 1, 2};
  auto roll = std::make_shared<RollLayer>();
  roll->shifts = {1, -1};
  roll->dims = {1, 2};
  auto b2s = std::make_shared<BatchToSpaceLayer>();
  b2s->factor = {2, 3};
  auto s2b = std::make_shared<SpaceToBatchLayer>();
  s2b->factor = {2, 3};
  auto topk = std::make_shared<TopKLayer>();
  topk->topk = 100;
  topk->score_channel_index = 4;
  auto topk_elements = std::make_shared<TopKElementsLayer>();
  topk_elements->k = 5;
  topk_elements->dim = 1;
  // largest and index keep their default true, so all three flag bytes of this case are 1. The
  // case with a default layer stores 1, 0, 1 and so shows that sorted is the middle byte.
  topk_elements->sorted = true;
  auto gather = std::make_shared<GatherLayer>();
  // The four vectors have 1, 2, 1 and 0 elements, so each count in the expected record can be told
  // from the next one where the lengths differ, and an empty vector is seen to leave its count
  // behind.
  gather->voxel_size = {0.5f};
  gather->coors_range = {-1.0f, 2.0f};
  gather->norm_dims = {-3};
  gather->norm_range = {};
  gather->max_points = 32;
  gather->max_voxel = 100;
  auto onnx_gather = std::make_shared<OnnxGatherLayer>();
  onnx_gather->axis_ = 4294967295u;
  auto order = std::make_shared<InputOutputOrderLayer>();
  // The output list stays empty and is stored as a bare count of 0. The attributes take 35 bytes:
  // 8 for the count, 9 for "a", 10 for "bc" and 8 for the empty list.
  order->input_tensor_name_list_ = {"a", "bc"};

  struct Case {
    const char* name;
    std::shared_ptr<Layer> layer;
    const char* cls;
    std::uint32_t version;
    Bytes attributes;
  };
  // `version` is the class version that a save must write: 2 for the gather kind and 1 for the
  // others. A change to a record's layout shows up here as a byte difference. As an example of the
  // sizes, the transpose attributes take 24 bytes: an 8-byte count and four 4-byte values.
  const Case kCases[] = {
      {"transpose", transpose, "TransposeLayer", 1, Bytes().U64(4).U32(0).U32(3).U32(1).U32(2)},
      {"empty view", std::make_shared<ViewLayer>(), "ViewLayer", 1, Bytes().U64(0)},
      {"empty crop", std::make_shared<CropLayer>(), "CropLayer", 1, Bytes().U64(0)},
      {"tile has nothing after its base part", std::make_shared<TileLayer>(), "TileLayer", 1, Bytes()},
      {"scatter", std::make_shared<ScatterLayer>(), "ScatterLayer", 1, Bytes()},
      {"run-length", std::make_shared<RleLayer>(), "RleLayer", 1, Bytes()},
      {"roll", roll, "RollLayer", 1, Bytes().U64(2).I32(1).I32(-1).U64(2).U32(1).U32(2)},
      {"empty roll", std::make_shared<RollLayer>(), "RollLayer", 1, Bytes().U64(0).U64(0)},
      {"batch to space", b2s, "BatchToSpaceLayer", 1, Bytes().U32(2).U32(3)},
      {"space to batch", s2b, "SpaceToBatchLayer", 1, Bytes().U32(2).U32(3)},
      {"topk", topk, "TopKLayer", 1, Bytes().U32(100).U32(4)},
      {"topk elements", topk_elements, "TopKElementsLayer", 1, Bytes().U32(5).U32(1).U8(1).U8(1).U8(1)},
      {"default topk elements", std::make_shared<TopKElementsLayer>(), "TopKElementsLayer", 1,
       Bytes().U32(0).U32(0).U8(1).U8(0).U8(1)},
      {"gather writes version 2 with normalisation before the counts", gather, "GatherLayer", 2,
       Bytes().U64(1).F32(0.5f).U64(2).F32(-1.0f).F32(2.0f).U64(1).I32(-3).U64(0).U32(32).U32(100).U8(1)},
      {"onnx gather", onnx_gather, "OnnxGatherLayer", 1, Bytes().U32(4294967295u)},
      {"gather elements", std::make_shared<GatherElementsLayer>(), "GatherElementsLayer", 1, Bytes().U32(0)},
      {"input output order", order, "InputOutputOrderLayer", 1, Bytes().U64(2).Str("a").Str("bc").U64(0)},
  };
  for (const auto& c : kCases) {
    // The record head holds the name "l", so the layer must have it before it is saved.
    c.layer->name = "l";
    const std::string want = OneLayerRecord(c.cls, c.version, c.attributes);
    EXPECT_EQ(WriteBinary({c.layer}), want) << c.name;
    // Reads the hand-made bytes, not the saved ones, so the reader is tested against the layout by
    // itself. Saving the result again compares all stored values without needing a comparison for
    // each class.
    const LayerList loaded = ReadBinary(want);
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(loaded[0]->GetLayerType(), c.layer->GetLayerType()) << c.name;
    EXPECT_EQ(WriteBinary(loaded), want) << c.name << ": the record reads back into the same values";
  }
}

// Gather: both base parts are complete, and the tensors of the second are references to the
// first's; every later layer of a kind goes from its object id straight to its base part.
TEST(MovementLayersTest, GatherRecordHoldsTheBasePartTwice) {
  auto points = std::make_shared<Tensor>("p", std::vector<std::uint32_t>{5}, Tensor::INT8);
  // Both layers read the same tensor, so its contents may appear once in the whole archive, at its
  // first use.
  auto gather = std::make_shared<GatherLayer>("g", TensorList{points}, TensorList{});
  gather->annotation = "n";
  auto second = std::make_shared<GatherLayer>("h", TensorList{points}, TensorList{});
  second->max_voxel = 7;

  Bytes tensor_body;
  tensor_body.Str("p").U64(1).U32(5).I32(Tensor::INT8).U64(0).U64(0).U8(0).U64(0).Str("");
  Bytes want;
  // Two layers, then the first one: class id 1 with its name, object id 1 and the gather version
  // 2.
  want.U64(2).U32(kFirst | 1).Str("qxdk::qxir::GatherLayer").U32(kFirst | 1).U32(2);
  // Base version 1, the name and one input. kPlainTensor stands where a class id would, then comes
  // the tensor as new object 2 with its version 3 and its contents. Layers and tensors draw their
  // object ids from one sequence.
  want.U32(1).Str("g").U64(1).U32(kPlainTensor).U32(kFirst | 2).U32(3).Append(tensor_body).U64(0).Str("n");
  // The second base part has no version in front, and the tensor is now the bare id 2.
  want.Str("g").U64(1).U32(kPlainTensor).U32(2).U64(0).Str("n");
  // Four empty vectors, max_points and max_voxel at 0, and use_max at its default 1.
  want.U64(0).U64(0).U64(0).U64(0).U32(0).U32(0).U8(1);
  // The class id comes without the first-use bit, so no name follows. The layer is new object 3,
  // and both versions are already known to the archive.
  want.U32(1).U32(kFirst | 3);
  want.Str("h").U64(1).U32(kPlainTensor).U32(2).U64(0).Str("");
  want.Str("h").U64(1).U32(kPlainTensor).U32(2).U64(0).Str("");
  want.U64(0).U64(0).U64(0).U64(0).U32(0).U32(7).U8(1);
  EXPECT_EQ(WriteBinary({gather, second}), want.str());

  const LayerList loaded = ReadBinary(want.str());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->name, "g");
  EXPECT_EQ(loaded[0]->annotation, "n");
  ASSERT_EQ(loaded[0]->input_tensors.size(), 1u);
  // Four references in the archive, two for each layer, lead to one tensor object.
  EXPECT_EQ(loaded[0]->input_tensors[0].get(), loaded[1]->input_tensors[0].get());
  EXPECT_EQ(dynamic_cast<const GatherLayer&>(*loaded[1]).max_voxel, 7u);

  const std::string json = WriteJson({gather});
  const LayerList from_json = ReadJson(json);
  // The JSON archive numbers members saved without a name, starting at value0, so a second base
  // part shows as value1.
  EXPECT_NE(json.find("\"value1\""), std::string::npos) << "the second base part is the second unnamed member";
  ASSERT_EQ(from_json.size(), 1u);
  EXPECT_EQ(from_json[0]->name, "g");
  ASSERT_EQ(from_json[0]->input_tensors.size(), 1u);
  EXPECT_EQ(from_json[0]->input_tensors[0]->name, "p");
}

// A version-1 gather record lacks the normalisation and use_max; they keep their defaults and
// the layer is written back as version 2.
TEST(MovementLayersTest, VersionOneGatherLoadsWithDefaultsInBothForms) {
  // The attributes are the two float vectors and then max_points and max_voxel, with nothing
  // between or after them.
  const std::string binary = OneLayerRecord(
      "GatherLayer", 1, Bytes().U64(3).F32(0.25f).F32(0.5f).F32(4.0f).U64(1).F32(-3.0f).U32(32).U32(100));
  // The members are in another order than they are saved in, with max_voxel first, so they have to
  // be found by key. The whole numbers 4 and -3 must load as floats. value1 has no version,
  // because value0 already gave the one for the base class.
  const std::string json = R"({
    "model": [{
      "polymorphic_id": 2147483649,
      "polymorphic_name": "qxdk::qxir::GatherLayer",
      "ptr_wrapper": {"id": 2147483649, "data": {
        "cereal_class_version": 1,
        "value0": {"cereal_class_version": 1, "name": "l", "input_tensors": [], "output_tensors": [],
                   "annotation": ""},
        "value1": {"name": "l", "input_tensors": [], "output_tensors": [], "annotation": ""},
        "max_voxel": 100,
        "voxel_size": [0.25, 0.5, 4],
        "coors_range": [-3],
        "max_points": 32
      }}
    }]
  })";
  struct Case {
    const char* name;
    std::function<LayerList()> load;
  };
  const Case kCases[] = {{"binary", [&] { return ReadBinary(binary); }}, {"json", [&] { return ReadJson(json); }}};
  // Sets just what the old record holds. The remaining fields keep the constructor's values, so
  // the comparison also checks that loading left the defaults alone.
  GatherLayer want;
  want.voxel_size = {0.25f, 0.5f, 4.0f};
  want.coors_range = {-3.0f};
  want.max_points = 32;
  want.max_voxel = 100;
  for (const auto& c : kCases) {
    const LayerList loaded = c.load();
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    const auto* gather = dynamic_cast<const GatherLayer*>(loaded[0].get());
    ASSERT_NE(gather, nullptr) << c.name;
    EXPECT_EQ(gather->name, "l") << c.name;
    EXPECT_EQ(Fields(*gather), Fields(want)) << c.name;
    // The new record gains two zero counts for the normalisation before max_points, and a final 1
    // for use_max.
    EXPECT_EQ(WriteBinary(loaded),
              OneLayerRecord(
                  "GatherLayer", 2,
                  Bytes().U64(3).F32(0.25f).F32(0.5f).F32(4.0f).U64(1).F32(-3.0f).U64(0).U64(0).U32(32).U32(100).U8(1)))
        << c.name << ": saved again as version 2";
  }
}

// Layers behind unique pointers: a "valid" byte takes the place of the object id, so the same
// object written twice is written twice; the class and base versions still come only once.
TEST(MovementLayersTest, UniquePointerRecordsCarryAValidByteInsteadOfAnObjectId) {
  auto roll = std::make_unique<RollLayer>();
  roll->name = kRecordLayerName;
  roll->shifts = {1, -1};
  roll->dims = {1, 2};
  // The pointer is to the base class, so the archive has to store the class name to find the right
  // kind again.
  std::unique_ptr<Layer> first = std::move(roll);
  std::unique_ptr<Layer> empty;

  const Bytes attributes = Bytes().U64(2).I32(1).I32(-1).U64(2).U32(1).U32(2);
  Bytes want;
  // Class id 1 with its name, the valid byte 1, then the roll version and the base version.
  want.U32(kFirst | 1).Str("qxdk::qxir::RollLayer").U8(1).U32(1).U32(1);
  want.Str(kRecordLayerName).U64(0).U64(0).Str("").Append(attributes);
  // For the second copy the class id is plain 1, and the valid byte is followed directly by the
  // name, as both versions are already stored.
  want.U32(1).U8(1).Str(kRecordLayerName).U64(0).U64(0).Str("").Append(attributes);
  // An empty pointer is class id 0 alone, without a valid byte.
  want.U32(0);
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive ar(out);
    // All three go through one archive, because the class ids and versions already stored are
    // remembered per archive. With separate archives the name and versions would be written again.
    ar(first, first, empty);
  }
  // Compared as hex text so that a difference can be read in the failure message.
  EXPECT_EQ(Hex(out.str()), Hex(want.str()));

  // A stored "valid" 0 after the class name yields an empty pointer.
  std::istringstream in(want.str() + Bytes().U32(kFirst | 2).Str("qxdk::qxir::TileLayer").U8(0).str());
  std::unique_ptr<Layer> a, b, c, d;
  {
    cereal::BinaryInputArchive ar(in);
    // The order matches the stream: two roll layers, the id 0, and the tile record without an
    // object.
    ar(a, b, c, d);
  }
  for (const auto* layer : {a.get(), b.get()}) {
    const auto* loaded = dynamic_cast<const RollLayer*>(layer);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->name, kRecordLayerName);
    EXPECT_EQ(Fields(*loaded), std::make_tuple(std::vector<std::int32_t>{1, -1}, std::vector<std::uint32_t>{1, 2}));
  }
  EXPECT_NE(a.get(), b.get()) << "two records, two objects";
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);

  std::ostringstream text;
  {
    // The inner block ends the archive, which writes the closing brace; without it the text below
    // could not be parsed.
    cereal::JSONOutputArchive ar(text);
    ar(cereal::make_nvp("layer", first));
  }
  EXPECT_NE(text.str().find("\"valid\": 1"), std::string::npos) << text.str();
  std::istringstream json_in(text.str());
  std::unique_ptr<Layer> from_json;
  {
    cereal::JSONInputArchive ar(json_in);
    ar(cereal::make_nvp("layer", from_json));
  }
  const auto* loaded = dynamic_cast<const RollLayer*>(from_json.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->shifts, (std::vector<std::int32_t>{1, -1}));
}

// A layer listed twice in a model is one object: the second record is its bare object id.
TEST(MovementLayersTest, ALayerListedTwiceIsStoredOnceAndLoadsAsOneObject) {
  auto transpose = Named<TransposeLayer>();
  transpose->perm = {1, 0};
  const std::string bytes = WriteBinary({transpose, transpose});
  Bytes want;
  want.Append(BinaryRecordHead("TransposeLayer", 1)).U32s({1, 0});
  std::string expected = want.str();
  // The head starts with a layer count of 1 in 8 little-endian bytes, so changing the first byte
  // to 2 makes the count 2.
  expected[0] = 2;  // two layer pointers
  // Class id 1 and object id 1, both without the first-use bit: 8 bytes in place of a second
  // record.
  expected += Bytes().U32(1).U32(1).str();
  EXPECT_EQ(Hex(bytes), Hex(expected));
  const LayerList loaded = ReadBinary(bytes);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].get(), loaded[1].get());
}

// A damaged flag byte must not become an invalid bool in the loaded layer.
TEST(MovementLayersTest, AStoredFlagByteOtherThanZeroReadsAsTrue) {
  // The bytes 2 and 255 must load as true and 0 as false.
  const LayerList topk = ReadBinary(OneLayerRecord("TopKElementsLayer", 1, Bytes().U32(5).U32(1).U8(2).U8(0).U8(255)));
  const auto& t = dynamic_cast<const TopKElementsLayer&>(*topk[0]);
  EXPECT_EQ(Fields(t), std::make_tuple(5u, 1u, true, false, true));
  // Saving writes each true flag as 1, so the odd bytes do not survive a load and a save.
  EXPECT_EQ(WriteBinary(topk), OneLayerRecord("TopKElementsLayer", 1, Bytes().U32(5).U32(1).U8(1).U8(0).U8(1)));

  const LayerList gather =
      ReadBinary(OneLayerRecord("GatherLayer", 2, Bytes().U64(0).U64(0).U64(0).U64(0).U32(0).U32(0).U8(0x80)));
  // 0x80 has its lowest bit clear, so a reader that looked at that bit alone would give false
  // here.
  EXPECT_TRUE(dynamic_cast<const GatherLayer&>(*gather[0]).use_max);
}

// Removes white space everywhere, also inside strings, so that the searches do not depend on the
// indentation. The name `in "0"\` therefore loses its blank, while a line break inside a name
// stays, since JSON writes it as a backslash and an n.
std::string WithoutSpace(std::string text) {
  // The character is taken as unsigned because isspace is undefined for negative values, which a
  // plain char above 127 can have.
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char ch) { return std::isspace(ch) != 0; }),
             text.end());
  return text;
}

TEST(MovementLayersTest, JsonMembersCarryTheirKeys) {
  AllKindsFixture f;
  const std::string json = WithoutSpace(WriteJson(f.model));
  // Raw strings, so the backslashes are those of the JSON text itself. Each entry joins
  // neighbouring members and so fixes their order as well as their keys. The coors_range entry
  // stops before 70.4, whose printed digits are those of the nearest float.
  const char* const kMembers[] = {
      R"("topk":100,"score_channel_index":4)",
      R"("shape":[1,4294967295,0])",
      R"("perm":[0,3,1,2])",
      R"("rect":[2,1,10,7])",
      R"("shifts":[1,-1,-2147483648],"dims":[1,2])",
      R"("factor":{"first":2,"second":3})",
      R"("factor":{"first":4,"second":5})",
      R"("voxel_size":[0.25,0.5,4.0],"coors_range":[0.0,-40.0,-3.0,)",
      R"("norm_dims":[0,-1,2],"norm_range":[-1.5,1.5],"max_points":32,"max_voxel":100,"use_max":false)",
      R"("axis_":4294967295)",
      R"("axis_":3)",
      R"("k":5,"dim":1,"largest":false,"sorted":true,"index":false)",
      R"("input_tensor_name_list_":["in\"0\"\\","in\n1",""],"output_tensor_name_list_":["out"])",
  };
  // Searches the whole text, not a particular layer; the two factor entries are told apart by
  // their numbers.
  for (const char* member : kMembers) EXPECT_NE(json.find(member), std::string::npos) << member << "\n" << json;
}

TEST(MovementLayersTest, JsonValuesOfTheWrongKindAreRefused) {
  struct Case {
    const char* name;
    std::string json;
    const char* message;  // start of the exception text; null when the record loads
  };
  // The values sit just outside what the field's type can hold: -1 for an unsigned number,
  // 4294967296 as one more than the largest 32-bit value, 2.5 for an integer. The first case shows
  // that -1 is accepted where the field is signed.
  const Case kCases[] = {
      {"negative shift loads", JsonRecord("RollLayer", 1, R"("shifts": [-1], "dims": [1])"), nullptr},
      {"negative dimension", JsonRecord("RollLayer", 1, R"("shifts": [1], "dims": [-1])"),
       "rapidjson internal assertion failure"},
      {"fraction in perm", JsonRecord("TransposeLayer", 1, R"("perm": [2.5])"), "rapidjson internal assertion failure"},
      {"past 32 bits in rect", JsonRecord("CropLayer", 1, R"("rect": [4294967296])"),
       "rapidjson internal assertion failure"},
      {"negative k", JsonRecord("TopKElementsLayer", 1, R"("k": -1, "dim": 0, "largest": true, "sorted": true,
                                                     "index": true)"),
       "rapidjson internal assertion failure"},
      {"number as a flag", JsonRecord("TopKElementsLayer", 1, R"("k": 1, "dim": 0, "largest": 1, "sorted": true,
                                                           "index": true)"),
       "rapidjson internal assertion failure"},
      {"factor without second", JsonRecord("SpaceToBatchLayer", 1, R"("factor": {"first": 2})"),
       "JSON Parsing failed - provided NVP (second) not found"},
      {"missing axis", JsonRecord("OnnxGatherLayer", 1, ""), "JSON Parsing failed - provided NVP (axis_) not found"},
      {"number as a tensor name", JsonRecord("InputOutputOrderLayer", 1, R"("input_tensor_name_list_": [1],
                                                                      "output_tensor_name_list_": [])"),
       "rapidjson internal assertion failure"},
  };
  for (const auto& c : kCases) {
    try {
      const LayerList loaded = ReadJson(c.json);
      // Reached when nothing was thrown, which is right for cases with a null message alone.
      EXPECT_EQ(c.message, nullptr) << c.name << ": loaded";
      EXPECT_EQ(loaded.size(), 1u) << c.name;
    } catch (const cereal::Exception& e) {
      // Stops the whole test when a case that should load throws, since the search below must not
      // be given a null pointer.
      ASSERT_NE(c.message, nullptr) << c.name << ": " << e.what();
      // rfind with position 0 can match at the very start alone, so this asks whether the text
      // begins with the message. The rest of the text is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir
