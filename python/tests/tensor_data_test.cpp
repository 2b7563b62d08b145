// Tensor data by element type, the tensor view, the setters and the tensor constructors.
#include "python/tensor_data.h"

#include <gtest/gtest.h>

#include "python/model_context.h"
#include "python/shape_utils.h"
#include "python/tests/test_support.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;

// Several tests register the same names, such as "t", with different shapes. As the first tensor
// of a name is kept, they depend on the fixture giving each test a context without the tensors of
// the one before.
class TensorDataTest : public testing_support::ContextTest {};

// A name that is already registered gives back the earlier tensor and ignores shape and code, so a
// test must use a new name for each tensor it wants.
std::shared_ptr<qxir::Tensor> Registered(const std::string& name, std::vector<std::uint32_t> shape, std::int32_t code) {
  return GetOrCreateTensor(name, shape, code);
}

TEST_F(TensorDataTest, IntListsKeepTheirLowBitsAndReadBackWidened) {
  auto s8 = Registered("s8", {2}, qxir::Tensor::INT8);
  auto u8 = Registered("u8", {2}, qxir::Tensor::UINT8);
  auto s16 = Registered("s16", {2}, qxir::Tensor::INT16);
  // 300 is 256 + 44, so one byte keeps 44, and 70000 is 65536 + 4464, so two bytes keep 4464. The
  // -1 has all bits set and reads back as -1 from a signed type and as 255 from uint8.
  AssignIntData(s8, {300, -1});
  AssignIntData(u8, {300, -1});
  AssignIntData(s16, {70000, -1});
  EXPECT_EQ(s8->data, (std::vector<std::int8_t>{44, -1}));
  EXPECT_EQ(Tensor("s8").data, (std::vector<std::int32_t>{44, -1}));
  EXPECT_EQ(Tensor("u8").data, (std::vector<std::int32_t>{44, 255}));
  EXPECT_EQ(Tensor("s16").data, (std::vector<std::int32_t>{4464, -1}));
  EXPECT_TRUE(Tensor("s8").is_literal);
}

TEST_F(TensorDataTest, SizeAndTypeRefusals) {
  auto t = Registered("t", {2, 4}, qxir::Tensor::INT8);
  // The shape {2, 4} needs 8 values and 6 are given. The whole message is compared, spaces inside
  // the quotes included.
  EXPECT_EQ(MessageOf([&] {
              AssignIntData(t, {1, 2, 3, 4, 5, 6});
            }),
            "given data size 6 disagree with literal tensor \" t \" shape size 2,4");
  auto wide = Registered("wide", {2}, qxir::Tensor::INT64);
  // The list is empty here and in the next check, which shows that the element type is refused
  // even when there is nothing to store.
  EXPECT_EQ(MessageOf([&] { AssignIntData(wide, {}); }),
            "cannot set data for tensor \"wide\": unsupported element type int64");
  EXPECT_EQ(MessageOf([&] { AssignFloatData(t, {}); }),
            "cannot set float data for tensor \"t\": unsupported element type int8");
  EXPECT_EQ(MessageOf([&] { AssignIntData(nullptr, {}); }), "invalid tensor");
  // An empty shape means one element and not none: a single int32 is accepted and takes 4 bytes.
  auto scalar = Registered("scalar", {}, qxir::Tensor::INT32);
  AssignIntData(scalar, {7});
  EXPECT_EQ(scalar->data.size(), 4u);
}

TEST_F(TensorDataTest, UnknownTypeRefusesValuesAndWarnsWithoutThem) {
  auto t = Registered("t", {2}, qxir::Tensor::INT8);
  AssignIntData(t, {1, 2});
  // Names are matched exactly: "INT8" is no element type, and the tensor keeps its own.
  EXPECT_EQ(testing_support::UserErrorOf([] {
              SetTensorDtype("t", "INT8");
            }).rfind("ERROR: SetTensorDtype: dtype must name an element type (int8, ", 0),
            0u);
  EXPECT_EQ(t->element_type, qxir::Tensor::INT8);
  // Forces a type code that stands for no element type, in order to reach the branch for unknown
  // types.
  t->element_type = static_cast<qxir::Tensor::element_type_t>(0);
  EXPECT_EQ(MessageOf([&] { AssignIntData(t, {1, 2}); }), "cannot set data for tensor \"t\": unknown element type 0");
  testing::internal::CaptureStderr();
  // Without values the unknown type only warns on stderr, and the two bytes stored at the start of
  // the test stay.
  AssignIntData(t, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown qxir tensor element type");
  EXPECT_EQ(t->data.size(), 2u);  // kept
}

TEST_F(TensorDataTest, DtypeChangeKeepsTheBytes) {
  auto t = Registered("t", {2}, qxir::Tensor::INT8);
  AssignIntData(t, {1, 2});
  SetTensorDtype("t", "int16");
  // The two int8 bytes are not converted: read as int16 they make one element, although the shape
  // still says 2.
  EXPECT_EQ(t->GetDataSize<std::int16_t>(), 1u);
  EXPECT_EQ(MessageOf([] { SetTensorShape("null", {1}); }), "invalid tensor null");
  EXPECT_EQ(MessageOf([] { Tensor view("null"); }), "invalid tensor null");
}

TEST_F(TensorDataTest, LiteralTensorIsMadeOnceWithZeros) {
  auto t = GetOrCreateLiteralTensor("w", {2, 3}, qxir::Tensor::INT8, true, {});
  EXPECT_EQ(t->data, std::vector<std::int8_t>(6, 0));
  // The second call differs in shape and type, yet it returns the same tensor, and the shape
  // checked next is still the first one.
  EXPECT_EQ(GetOrCreateLiteralTensor("w", {9}, qxir::Tensor::INT32, true, {}), t);
  EXPECT_EQ(t->shape, (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(TensorDataTest, ShiftAndScaleAreSetOnce) {
  Registered("t", {2}, qxir::Tensor::INT8);
  SetTensorShift("t", {3, 4});
  // Setting equal values again is accepted; only a different value is refused. The single value
  // further down gets another message, as its length does not fit the first shift.
  SetTensorShift("t", {3, 4});
  EXPECT_EQ(MessageOf([] { SetTensorShift("t", {3, 5}); }), "tensor t shift already set. but mismatch");
  EXPECT_EQ(MessageOf([] { SetTensorShift("t", {3}); }), "cannot set shift to tensor t");
  SetTensorScale("t", {0.5f});
  // The added 2^-24 is the gap between 0.5 and the next float, so scales are compared with a
  // tolerance. 0.5001 lies outside it.
  SetTensorScale("t", {0.5f + 1.0f / (1 << 24)});
  EXPECT_EQ(MessageOf([] { SetTensorScale("t", {0.5001f}); }), "tensor t scale already set. but mismatch");
}

TEST_F(TensorDataTest, ViewWriteBack) {
  Registered("x", {1, 32, 32, 3}, qxir::Tensor::INT8);
  // The view is a copy: changes to its fields reach the registered tensor only through
  // sync_to_qxir.
  Tensor view("x");
  view.shape[0] = 8;
  view.shift = {4};
  view.sync_to_qxir();
  EXPECT_EQ(LookupTensorByName("x")->shape[0], 8u);
  EXPECT_EQ(LookupTensorByName("x")->shift, std::vector<std::int32_t>{4});
  // The first dimension could go from 1 to 8 above, but the second cannot change.
  view.shape[1] = 16;
  EXPECT_EQ(MessageOf([&] { view.sync_to_qxir(); }), "qxir infer shape is not supported. cannot change h w c dims");
  // The view is read anew after each refusal, since the old one still holds the rejected change
  // and would fail again for that reason.
  view = Tensor("x");
  view.dtype = "INT8";
  EXPECT_EQ(MessageOf([&] { view.sync_to_qxir(); }), "change element type from int8 to INT8 is not allowed!");
  view = Tensor("x");
  view.data = {1};
  EXPECT_EQ(MessageOf([&] { view.sync_to_qxir(); }), "non-literial tensor x cannot set data");
  view = Tensor("x");
  // An empty shift in a view clears the tensor's shift on write-back; it does not mean "leave it
  // as it is".
  view.shift = {};
  view.sync_to_qxir();
  EXPECT_TRUE(LookupTensorByName("x")->shift.empty());

  CreateTensorf("f", {2}, "float32", {1.5f, 2.5f}, {}, {});
  Tensor f("f");
  EXPECT_EQ(f.float_data, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_TRUE(f.data.empty());
  // Writing back an unchanged literal passes, so the refusal below is due to the emptied data
  // alone.
  f.sync_to_qxir();
  f.float_data.clear();
  EXPECT_EQ(MessageOf([&] { f.sync_to_qxir(); }), "literal tensor \"f\" cannot set empty data");
}

TEST_F(TensorDataTest, CreateTensorCases) {
  EXPECT_EQ(CreateTensor("x", {1, 2, 2, 3}, "int8", {}, {}, {}), "x");
  testing::internal::CaptureStderr();
  // A taken name is not refused but gets the first free suffix, .1 and then .2, with a notice on
  // stderr. Callers have to go on with the returned name.
  EXPECT_EQ(CreateTensor("x", {1}, "int8", {}, {}, {}), "x.1");
  EXPECT_EQ(CreateTensor("x", {1}, "int8", {}, {}, {}), "x.2");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rename to \"x.1\""), std::string::npos);
  // Integer data given for a float32 tensor is converted by value, so 1 reads back as 1.0 and not
  // as a bit pattern.
  CreateTensor("c", {2}, "float32", {1, 2}, {7, 8, 9}, {0.5f});
  EXPECT_EQ(Tensor("c").float_data, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(Tensor("c").shift, (std::vector<std::int32_t>{7, 8, 9}));
  EXPECT_EQ(MessageOf([] {
              CreateTensor("d", {2, 2}, "int16", {1, 2, 3}, {}, {});
            }),
            "given data size 3 disagree with literal tensor \" d \" shape size 2,2");
  // A refused creation leaves nothing behind under its name.
  EXPECT_EQ(Context().tensors.count("d"), 0u);
  EXPECT_EQ(MessageOf([] { CreateTensorf("f", {2}, "int8", {}, {}, {}); }),
            "cannot set float data for tensor \"f\": unsupported element type int8");
  EXPECT_EQ(MessageOf([] { CreateTensor("g", {4}, "int64", {}, {}, {}); }),
            "cannot set data for tensor \"g\": unsupported element type int64");
}

TEST_F(TensorDataTest, GetOrCreateTensorKeepsTheFirstTensor) {
  auto first = GetOrCreateTensor("t", {2}, qxir::Tensor::INT8);
  EXPECT_EQ(GetOrCreateTensor("t", {4, 4}, qxir::Tensor::INT32), first);
  EXPECT_EQ(first->shape, std::vector<std::uint32_t>{2});
  EXPECT_EQ(MessageOf([] { GetOrCreateTensor("null", {1}, qxir::Tensor::INT8); }),
            "tensor being named \\\" null \\\" is not allowed");
  EXPECT_EQ(Context().tensors.count("null"), 0u);
  // An empty name can be registered but not looked up: the refusal sits in the lookup.
  GetOrCreateTensor("", {1}, qxir::Tensor::INT8);
  EXPECT_EQ(Context().tensors.count(""), 1u);
  EXPECT_EQ(MessageOf([] { LookupTensorByName(""); }), "empty tensor name");
  GetOrCreateTensor("wide", {2}, qxir::Tensor::F64);
  EXPECT_FALSE(Tensor("wide").is_literal);
}

TEST(ElementTypeNameTest, NamesAndCodesRoundTrip) {
  // Codes 1 to 16 are the valid ones. Code 0 has the name "unknown", which does not map back as a
  // type: 0 is also the answer for any name that is not found.
  for (std::int32_t code = 1; code <= 16; ++code) EXPECT_EQ(ElementTypeFromName(ElementTypeName(code)), code);
  EXPECT_EQ(ElementTypeName(9), "float32");
  EXPECT_EQ(ElementTypeName(0), "unknown");
  EXPECT_EQ(ElementTypeName(17), "");
  EXPECT_EQ(ElementTypeFromName("int9"), 0);
  EXPECT_EQ(ElementTypeFromName("unknown"), 0);
}

TEST(ShapeUtilsTest, PairsPoolingBroadcastAndText) {
  using testing_support::MessageOf;
  EXPECT_EQ(ToShape2D({3, 5}), Shape2D(3, 5));
  EXPECT_EQ(MessageOf([] { ToShape2D({1, 2, 3}); }), "invalid vector length 3 to Shape2D");
  // (7 - 3) / 2 + 1 = 3 without a remainder, so the ceiling flag changes nothing in the next
  // check.
  EXPECT_EQ(InferPoolingOutputShape({1, 7, 7, 8}, {3, 3}, {2, 2}, {0, 0}, false),
            (std::vector<std::uint32_t>{1, 3, 3, 8}));
  EXPECT_EQ(InferPoolingOutputShape({1, 7, 7, 8}, {3, 3}, {2, 2}, {0, 0}, true),
            (std::vector<std::uint32_t>{1, 3, 3, 8}));
  // (7 - 2) / 2 is 2.5: rounded down it gives 2 + 1 = 3, and rounded up, in the check after it, 3
  // + 1 = 4.
  EXPECT_EQ(InferPoolingOutputShape({1, 7, 7, 8}, {2, 2}, {2, 2}, {0, 0}, false),
            (std::vector<std::uint32_t>{1, 3, 3, 8}));
  EXPECT_EQ(InferPoolingOutputShape({1, 7, 7, 8}, {2, 2}, {2, 2}, {0, 0}, true),
            (std::vector<std::uint32_t>{1, 4, 4, 8}));
  EXPECT_EQ(MessageOf([] {
              InferPoolingOutputShape({1, 7, 7}, {2, 2}, {2, 2}, {0, 0}, false);
            }),
            "Only support 4-dimensional input shape!");
  EXPECT_EQ(MessageOf([] {
              // With padding of 1 on both sides the input of 2 grows to 4, still less than the
              // kernel of 5.
              InferPoolingOutputShape({1, 2, 2, 8}, {5, 5}, {1, 1}, {1, 1}, false);
            }),
            "pooling kernel larger than the padded input");
  EXPECT_EQ(MessageOf([] {
              InferPoolingOutputShape({1, 7, 7, 8}, {2, 2}, {0, 2}, {0, 0}, false);
            }),
            "invalid stride setting");
  qxir::Tensor a("a", {2, 1, 4}), b("b", {3, 1}), c("c", {3}), d("d", {4});
  // Shapes are aligned at their last dimension, so {3, 1} acts as {1, 3, 1} and each size of 1
  // stretches to the other's.
  EXPECT_EQ(BroadcastShapes(a, b), (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(BroadcastShapes(c, d), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(FormatUIntList({1, 2, 3}), "1,2,3");
  EXPECT_EQ(FormatIntList({-1}), "-1");
  // The largest 32-bit value must print as unsigned; through a signed type it would read -1.
  EXPECT_EQ(FormatUIntList({0xffffffffu}), "4294967295");
  EXPECT_EQ(FormatUIntList({}), "");
}

}  // namespace
}  // namespace qxir_helper
