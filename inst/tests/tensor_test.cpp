// Tensor creation values, factories, clones, views and detaching, labels and typed data rules, and
// the id orders of tensor-keyed maps.
#include "inst/tensor.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

TEST(TensorTest, NewRecordHoldsItsCreationValues) {
  auto t = Tensor::Create("a", kTensorFeature, ELEMENT_TYPE_INT16);
  const TensorAttributes& a = *t->attributes;
  EXPECT_TRUE(t->IsRoot());
  EXPECT_EQ(a.owner.lock(), t);
  EXPECT_EQ(a.shift_history, "a_shift_history");
  EXPECT_EQ(a.element_type, ELEMENT_TYPE_INT16);
  EXPECT_EQ(a.shift_scale_axes, std::vector<int32_t>{3});
  EXPECT_EQ(a.special_region_id, 255);
  EXPECT_EQ(a.input_index, -1);
  EXPECT_EQ(a.output_index, -1);
  EXPECT_EQ(a.batch_mark, -1);
  EXPECT_TRUE(a.is_sram_needed);
  EXPECT_TRUE(a.stage_flag_c);
  EXPECT_TRUE(a.stage_flag_d);
  EXPECT_TRUE(a.stage_flag_e);
  EXPECT_EQ(a.ddr_index, 2147483647);
  EXPECT_EQ(a.ddr_padding, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(a.compression_ratio_high, 1.0);
  EXPECT_EQ(a.compressed_order, 1);
  EXPECT_EQ(a.final_mark, 0xFFFFFFFFu);
  EXPECT_EQ(a.layout, LAYOUT_NHWC_NATIVE);
  EXPECT_EQ(a.padding_value, (std::array<uint8_t, 8>{}));
  EXPECT_EQ(t->sram_step, T4<uint32_t>(1, 1, 1, 1));
  EXPECT_FALSE(t->sram_range.IsValid());
  EXPECT_FALSE(t->sram_position.IsValid());
}

TEST(TensorTest, FactoriesFixKindAxesAndPadding) {
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> tensor;
    int32_t kind;
    uint32_t element_type;
    int32_t axis;
    const char* label;
  };
  const Case kCases[] = {
      {"feature", Tensor::CreateFeature("f", ELEMENT_TYPE_UINT8), kTensorFeature, ELEMENT_TYPE_UINT8, 3, "F"},
      {"default feature", Tensor::CreateDefaultFeature("d"), kTensorFeature, ELEMENT_TYPE_INT8, 3, "F"},
      {"buffer", Tensor::CreateBuffer("b", ELEMENT_TYPE_INT32), kTensorSramBuffer, ELEMENT_TYPE_INT32, 3, "T"},
      {"literal int16", Tensor::CreateLiteral<ELEMENT_TYPE_INT16>("l"), kTensorLiteral, ELEMENT_TYPE_INT16, 3, "L"},
      {"bias int32", Tensor::CreateBias<ELEMENT_TYPE_INT32>("b"), kTensorBias, ELEMENT_TYPE_INT32, 0, "B"},
      {"weight int8", Tensor::CreateWeight<ELEMENT_TYPE_INT8>("w"), kTensorWeight, ELEMENT_TYPE_INT8, 0, "W"},
      {"padded", Tensor::Create("p", kTensorPadded, ELEMENT_TYPE_INT8), kTensorPadded, ELEMENT_TYPE_INT8, 3, "M"},
      {"literal feature", Tensor::Create("q", kTensorLiteralFeature, ELEMENT_TYPE_INT8), kTensorLiteralFeature,
       ELEMENT_TYPE_INT8, 3, "F"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.tensor->GetTensorType(), c.kind) << c.name;
    EXPECT_EQ(c.tensor->GetElementType(), c.element_type) << c.name;
    EXPECT_EQ(c.tensor->attributes->shift_scale_axes, std::vector<int32_t>{c.axis}) << c.name;
    EXPECT_EQ(c.tensor->GetKindAndId(), c.label + std::to_string(c.tensor->id)) << c.name;
    const uint8_t pad = c.kind == kTensorPadded ? 0x70 : 0;
    EXPECT_EQ(c.tensor->attributes->padding_value, (std::array<uint8_t, 8>{pad, pad, pad, pad, pad, pad, pad, pad}))
        << c.name;
  }
  const auto& lf = kCases[7].tensor;
  EXPECT_TRUE(lf->IsFeature() && lf->IsLiteral());
}

TEST(TensorDeathTest, KindsBeyondTheFactoriesAreUnreachable) {
  EXPECT_DEATH(Tensor::Create("x", kTensorAssemblerBuffer, ELEMENT_TYPE_INT8),
               "unreachable code: file=[0-9a-f]+:[0-9]+\n");
  EXPECT_DEATH(Tensor::Create("x", -1, ELEMENT_TYPE_INT8), "unreachable code");
}

TEST(TensorTest, CloneAndChildViewTheSameRoot) {
  auto root = MakeFeature("root", {1, 8, 8, 16});
  auto clone = root->Clone();
  EXPECT_GT(clone->id, root->id);
  EXPECT_EQ(clone->GetParent(), root.get());
  EXPECT_EQ(clone->attributes, root->attributes);
  EXPECT_EQ(clone->real_dim, root->real_dim);
  EXPECT_EQ(clone->root_offset, T4<int32_t>(0, 0, 0, 0));

  // Nested views add their offsets up in root coordinates; the sibling clone keeps them.
  auto child = root->CreateChild(Roi({0, 2, 0, 0}, {1, 4, 8, 16}));
  auto grandchild = child->CreateChild(Roi({0, 1, 0, 8}, {1, 2, 8, 8}));
  EXPECT_EQ(grandchild->GetParent(), root.get());
  EXPECT_EQ(grandchild->root_offset, T4<int32_t>(0, 3, 0, 8));
  EXPECT_EQ(grandchild->real_dim, T4<uint32_t>(1, 2, 8, 8));
  auto sibling = grandchild->Clone();
  EXPECT_EQ(sibling->GetParent(), root.get());
  EXPECT_EQ(sibling->root_offset, grandchild->root_offset);
  // A child reads its root's attributes.
  EXPECT_EQ(child->GetElementType(), root->GetElementType());
  EXPECT_EQ(child->GetLayout(), root->GetLayout());
}

TEST(TensorTest, ChildAlignsToTheMinimumAlignmentOnlyWhenItIsComplete) {
  auto root = MakeFeature("root", {1, 8, 8, 16});
  root->SetAlignedDim({1, 8, 8, 20});
  auto kept = root->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 4, 3}));
  EXPECT_EQ(kept->extra_alignment, T4<uint32_t>(0, 0, 0, 4));

  root->attributes->min_sram_layout_alignment = {1, 1, 4, 8};
  auto aligned = root->CreateChild(Roi({0, 0, 0, 0}, {1, 3, 5, 3}));
  EXPECT_EQ(aligned->GetAlignedDim(), T4<uint32_t>(1, 3, 8, 8));
}

TEST(TensorTest, DetachKeepsOnlyTheDataOfTheRegion) {
  const T4<uint32_t> dims(1, 4, 4, 8);
  auto root = Tensor::CreateLiteral("lit", ELEMENT_TYPE_INT16);
  root->SetDefaultDimVectorMapper(false);
  root->SetRealDimVector({1, 4, 4, 8});
  std::vector<int16_t> data(128);
  std::iota(data.begin(), data.end(), 0);
  root->SetData(data);

  // Split in c into two halves, then take each half as a tensor of its own.
  for (int32_t half = 0; half < 2; ++half) {
    auto part = root->CreateChild(Roi({0, 0, 0, half * 4}, {1, 4, 4, 4}));
    part->DetachFromParent();
    EXPECT_TRUE(part->IsRoot());
    EXPECT_NE(part->attributes, root->attributes);
    EXPECT_EQ(part->attributes->owner.lock(), part);
    EXPECT_EQ(part->GetRealDimVector(), (std::vector<uint32_t>{1, 4, 4, 4}));
    std::vector<int16_t> want;
    for (uint32_t h = 0; h < 4; ++h)
      for (uint32_t w = 0; w < 4; ++w)
        for (uint32_t c = 0; c < 4; ++c) want.push_back(data[(h * 4 + w) * 8 + half * 4 + c]);
    EXPECT_EQ(part->GetData<int16_t>(), want) << "half " << half;
  }
  // The root keeps its record and data.
  EXPECT_EQ(root->GetData<int16_t>(), data);

  auto whole = root->Clone();
  whole->DetachFromParent();
  EXPECT_EQ(whole->GetData<int16_t>(), data);
  // Detaching a root only copies its record.
  auto before = root->attributes;
  root->DetachFromParent();
  EXPECT_NE(root->attributes, before);
  EXPECT_EQ(root->GetData<int16_t>(), data);
}

TEST(TensorTest, DetachDropsDdrSharing) {
  auto root = MakeFeature("root", {1, 2, 2, 2});
  auto other = MakeFeature("other", {1, 2, 2, 2});
  root->attributes->ddr_sharers.insert(other);
  auto clone = root->Clone();
  clone->DetachFromParent();
  EXPECT_TRUE(clone->attributes->ddr_sharers.empty());
  EXPECT_EQ(root->attributes->ddr_sharers.size(), 1u);
}

TEST(TensorDeathTest, DetachRefusesTypesWithoutStorage) {
  auto f64 = MakeFeature("f", {1, 2, 2, 2}, ELEMENT_TYPE_FLOAT64);
  auto child = f64->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 2, 2}));
  EXPECT_DEATH(child->DetachFromParent(), "unreachable code: .*: should not come here, need specialization");
  auto b8 = MakeFeature("b", {1, 2, 2, 2}, ELEMENT_TYPE_BOOL8);
  auto b8_child = b8->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 2, 2}));
  EXPECT_DEATH(b8_child->DetachFromParent(), "internal error: Unexpected element_type 17");
}

TEST(TensorTest, RecordOfADestroyedOrChildOwnerIsInconsistent) {
  std::shared_ptr<TensorAttributes> record;
  {
    auto t = MakeFeature("gone", {1, 1, 1, 1});
    record = t->attributes;
    EXPECT_TRUE(record->IsConsistentWithOwner());
  }
  EXPECT_FALSE(record->IsConsistentWithOwner());

  auto root = MakeFeature("root", {1, 2, 2, 2});
  auto child = root->Clone();
  root->attributes->owner = child;
  EXPECT_FALSE(root->attributes->IsConsistentWithOwner());
}

// The form that is handed the owner answers as the one that looks it up, and only for the owner.
TEST(TensorTest, ARecordIsConsistentOnlyWithTheOwnerItIsHanded) {
  auto root = MakeFeature("root", {1, 2, 2, 2});
  auto child = root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 2, 2}));
  auto other = MakeFeature("other", {1, 2, 2, 2});
  auto taken = MakeFeature("taken", {1, 2, 2, 2});
  auto taker = taken->Clone();
  taken->attributes->owner = taker;  // the record now names a child as its owner
  struct Case {
    const char* what;
    std::shared_ptr<TensorAttributes> record;
    std::shared_ptr<Tensor> handed;
    bool consistent;
  };
  const std::vector<Case> cases = {
      {"the root, handed itself", root->attributes, root, true},
      {"a child's record, handed its parent", child->attributes, child->parent_tensor, true},
      {"handed the child instead of the root", root->attributes, child, false},
      {"handed another root", root->attributes, other, false},
      {"handed nothing", root->attributes, nullptr, false},
      {"a record whose owner is a child, handed the root", taken->attributes, taken, false},
      {"a record whose owner is a child, handed that child", taken->attributes, taker, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record->IsConsistentWithOwner(c.handed), c.consistent) << c.what;
    if (c.handed != nullptr && c.record->owner.lock() == c.handed) {
      EXPECT_EQ(c.record->IsConsistentWithOwner(), c.consistent) << c.what << ": the looked-up owner";
    }
  }
  // The checks past the owner's own apply as well.
  root->attributes->compressed = true;
  root->attributes->packet_compressed = true;
  EXPECT_FALSE(root->attributes->IsConsistentWithOwner(root));
}

TEST(TensorDeathTest, CloneRefusesInvalidRecords) {
  auto root = MakeFeature("bad", {1, 2, 2, 2});
  root->attributes->compressed = true;
  root->attributes->packet_compressed = true;
  EXPECT_DEATH(root->Clone(), "internal error: Tensor bad is an invalid tensor.");
  auto t = MakeFeature("t", {1, 2, 2, 2});
  auto child = t->Clone();
  child->attributes = std::make_shared<TensorAttributes>(*t->attributes);
  EXPECT_DEATH(child->Clone(), "internal error: Tensor t's attributes is inconsistent with its parent tensor");
}

TEST(TensorTest, LabelsAndText) {
  auto t = MakeFeature("conv1_out", {1, 56, 56, 64}, ELEMENT_TYPE_INT16);
  t->attributes->layout = LAYOUT_NHWC_4N16C_2PEN;
  t->SetAlignedDim({1, 56, 64, 64});
  const std::string id = std::to_string(t->id);
  EXPECT_EQ(t->GetDescription(), "F" + id + "(conv1_out)");
  EXPECT_EQ(t->ToString(), "F" + id + "(conv1_out), 1x56x56x64 (1x56x64x64), int16, NHWC_4N16C_2PEN");

  auto plain = MakeFeature("x", {1, 2, 3, 4});
  EXPECT_EQ(plain->ToString(), "F" + std::to_string(plain->id) + "(x), 1x2x3x4, NHWC_NATIVE");
  plain->sram_range = SramRange(4, 16, 8, 2);
  plain->sram_position = SramPosition(8, 3);
  EXPECT_EQ(plain->ToString(), "F" + std::to_string(plain->id) +
                                   "(x), 1x2x3x4, NHWC_NATIVE, sram_range=" + plain->sram_range.ToString() +
                                   ", first_sram_position=" + plain->sram_position.ToString());
}

TEST(TensorDeathTest, LabelAndLookupFailures) {
  auto t = Tensor::CreateDefaultFeature("nomap");
  EXPECT_DEATH(t->ToString(), "internal error: should SetRealDimVectorAndMapper first");
  EXPECT_DEATH(t->GetRealDim(), "internal error: should SetRealDimVectorAndMapper first");
  auto i4 = Tensor::CreateFeature("i4", ELEMENT_TYPE_INT4);
  EXPECT_EQ(i4->GetElementBitSize(), 4u);
  EXPECT_DEATH(i4->GetElementByteSize(), "internal error: should use GetElementBitSize instead");
  auto bad = Tensor::CreateFeature("bad", 19);
  EXPECT_DEATH(bad->GetElementBitSize(), "qxrtErrorIllegalElementType\nfile=[0-9a-f]+\n[0-9]+\n");
  t->attributes->endianness = 2;
  EXPECT_DEATH(t->GetEndianness(), "unreachable code");
  // A parent that has a parent of its own is a broken graph.
  auto root = MakeFeature("r", {1, 1, 1, 1});
  auto a = root->Clone();
  auto b = root->Clone();
  b->parent_tensor = a;
  const std::string want = "internal error: parent F" + std::to_string(a->id) + "\\(r\\) also has parent F" +
                           std::to_string(root->id) + "\\(r\\)";
  EXPECT_DEATH(b->GetParent(), want);
}

TEST(TensorDeathTest, WritesThroughAChildAreRefused) {
  auto root = MakeFeature("r", {1, 2, 2, 2});
  auto child = root->Clone();
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* message;
  };
  const Case kCases[] = {
      {"data", [&] { child->SetData(std::vector<int8_t>(8)); }, "data must be set from root tensors"},
      {"tensor type", [&] { child->SetTensorType(kTensorLiteral); }, "tensor type should be set from root"},
      {"endianness", [&] { child->SetEndianness(1); }, "endianness should be set from root"},
      {"input source", [&] { child->SetInputSource(1); }, "input source should be set from root"},
      {"output kind", [&] { child->SetOutputKind(2); }, "attributes must be set from root tensors"},
      {"padding", [&] { child->SetPaddingValue({}); }, "only root tensor has padding value"},
      {"dim vector", [&] { child->SetRealDimVector({1}); }, "only root tensor has dim vector"},
      {"shift", [&] { child->SetShift(1); }, "shift/scale must be handled on root tensors"},
      {"feature type", [&] { child->SetFeatureType(2); }, "feature type should be set from root"},
      {"output index", [&] { child->SetOutputIndex(0); }, "output index should be set from root"},
      {"ddr dim",
       [&] {
         child->SetDdrDim({1, 2, 2, 2});
       },
       "attributes must be set from root tensors"},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.write(), std::string("internal error: ") + c.message) << c.name;
}

TEST(TensorDeathTest, DataMustMatchTheElementType) {
  auto i32 = MakeFeature("t32", {1, 1, 1, 2}, ELEMENT_TYPE_INT32);
  EXPECT_DEATH(i32->SetData(std::vector<uint8_t>{1, 2}),
               "internal error: cannot get int8 data from tensor t32, wrong element type 3");
  EXPECT_DEATH(i32->SetData(std::vector<int4>{}),
               "internal error: cannot get int4 data from tensor t32, wrong element type 3");
  auto i8 = MakeFeature("t8", {1, 1, 1, 2});
  EXPECT_DEATH(i8->SetData(std::vector<int32_t>{1}),
               "internal error: cannot set int32 data to tensor t8, wrong element type 1");
  EXPECT_DEATH(i8->SetData(std::vector<float>{1}), "internal error: \n");
  EXPECT_DEATH(i8->ResetTypedData(ELEMENT_TYPE_FLOAT64), "should not come here, need specialization");
  EXPECT_DEATH(i8->ResetTypedData(ELEMENT_TYPE_BOOL8), "internal error: Unexpected element_type 17");
  std::vector<int8_t> data{1, 2};
  i8->SetData(std::move(data));
  EXPECT_EQ(i8->GetData<int8_t>(), (std::vector<int8_t>{1, 2}));
  i8->ResetTypedData(ELEMENT_TYPE_INT8);
  EXPECT_TRUE(i8->GetData<int8_t>().empty());
}

TEST(TensorTest, ZeroDataHasTheCountAndStorageOfTheElementType) {
  auto i8 = MakeFeature("t8", {1, 1, 2, 3});
  i8->SetData(std::vector<int8_t>{1, 2});
  i8->SetZeroData(ELEMENT_TYPE_INT8, 6);
  EXPECT_EQ(i8->GetData<int8_t>(), std::vector<int8_t>(6, 0));
  auto u16 = MakeFeature("t16", {1, 1, 1, 4}, ELEMENT_TYPE_UINT16);
  u16->SetZeroData(ELEMENT_TYPE_UINT16, 4);
  EXPECT_EQ(u16->GetData<uint16_t>(), std::vector<uint16_t>(4, 0));
  auto f32 = MakeFeature("t32", {1, 1, 1, 1}, ELEMENT_TYPE_FLOAT32);
  f32->SetZeroData(ELEMENT_TYPE_FLOAT32, 0);
  EXPECT_TRUE(f32->GetData<float>().empty());
  auto i4 = MakeFeature("t4", {1, 1, 1, 3}, ELEMENT_TYPE_INT4);
  i4->SetZeroData(ELEMENT_TYPE_INT4, 3);
  EXPECT_EQ(i4->GetData<int4>(), std::vector<int4>(3));
}

TEST(TensorDeathTest, ZeroDataRefusesTypesWithoutStorageAndChildren) {
  auto f64 = MakeFeature("t64", {1, 1, 1, 2}, ELEMENT_TYPE_FLOAT64);
  EXPECT_DEATH(f64->SetZeroData(ELEMENT_TYPE_FLOAT64, 2), "should not come here, need specialization");
  EXPECT_DEATH(f64->SetZeroData(ELEMENT_TYPE_UINT64, 2), "should not come here, need specialization");
  EXPECT_DEATH(f64->SetZeroData(ELEMENT_TYPE_BOOL8, 2), "internal error: Unexpected element_type 17");
  auto i8 = MakeFeature("t8", {1, 1, 1, 2});
  EXPECT_DEATH(i8->SetZeroData(ELEMENT_TYPE_INT32, 2),
               "internal error: cannot set int32 data to tensor t8, wrong element type 1");
  EXPECT_DEATH(i8->Clone()->SetZeroData(ELEMENT_TYPE_INT8, 2), "internal error: data must be set from root tensors");
}

// The ids are set out of creation order, so that neither the creation order nor the addresses give
// the walks below.
TEST(TensorTest, IdOrdersWalkTensorKeyedMapsByIdOnly) {
  std::vector<std::shared_ptr<Tensor>> tensors;
  for (const auto& [name, id] : std::vector<std::pair<const char*, uint32_t>>{{"a", 30}, {"b", 10}, {"c", 20}}) {
    tensors.push_back(Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8));
    tensors.back()->id = id;
  }
  const auto names = [](const auto& walk) {
    std::string text;
    for (const auto& t : walk) text += t->name;
    return text;
  };
  std::set<const Tensor*, TensorIdGreater> greater;
  std::set<std::shared_ptr<Tensor>, TensorIdGreater> greater_shared(tensors.begin(), tensors.end());
  std::set<const Tensor*, TensorIdLess> less;
  std::set<std::shared_ptr<Tensor>, TensorIdLess> less_shared(tensors.begin(), tensors.end());
  for (const auto& t : tensors) {
    greater.insert(t.get());
    less.insert(t.get());
  }
  EXPECT_EQ(names(greater), "acb");
  EXPECT_EQ(names(greater_shared), "acb");
  EXPECT_EQ(names(less), "bca");
  EXPECT_EQ(names(less_shared), "bca");
  // A const and a non-const pointer compare alike.
  Tensor* plain = tensors[1].get();
  const Tensor* constant = tensors[2].get();
  EXPECT_TRUE(TensorIdLess()(plain, constant));
  EXPECT_TRUE(TensorIdGreater()(constant, plain));
  EXPECT_FALSE(TensorIdGreater()(plain, plain));
}

}  // namespace
}  // namespace qxdk
