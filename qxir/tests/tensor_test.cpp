// Tensor construction, copies, element type names and typed access to constant data.
#include "qxir/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk::qxir {
namespace {

TEST(TensorTest, ConstructorsStartEmpty) {
  const Tensor blank;
  // Code 0 is the one ElementTypeName calls UNKNOWN, whereas the constructor that takes a name and
  // shape picks 1.
  EXPECT_EQ(blank.element_type, 0);
  EXPECT_FALSE(blank.is_model_output);
  EXPECT_TRUE(blank.name.empty() && blank.shape.empty() && blank.shift.empty() && blank.scale.empty() &&
              blank.data.empty() && blank.annotation.empty());

  const Tensor named("x", {1, 4, 4, 8});
  EXPECT_EQ(named.element_type, 1) << "int8 when no element type is given";
  EXPECT_EQ(named.name, "x");
  EXPECT_EQ(named.shape, (std::vector<std::uint32_t>{1, 4, 4, 8}));
  EXPECT_TRUE(named.data.empty() && named.shift.empty() && !named.is_model_output);
}

TEST(TensorTest, ElementTypeNames) {
  // The position in this array is the element type code, for example 9 for f32 and 13 for int4.
  // The warning texts checked further down print the same codes.
  const char* const kWant[] = {"UNKNOWN", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                               "f32",     "f64",  "int1",  "int2",  "int4",  "uint1", "uint2",  "uint4"};
  for (int code = 0; code <= 16; ++code) EXPECT_STREQ(ElementTypeName(code), kWant[code]) << code;
  // Codes outside 0 to 16 give an empty string and not a null pointer, which EXPECT_STREQ would
  // tell apart.
  EXPECT_STREQ(ElementTypeName(17), "");
  EXPECT_STREQ(ElementTypeName(-1), "");
}

// Stores two elements of T in a tensor of T's own code and reads them back: no warning, the
// bytes are the elements in host order, and the element type of each width is the right one.
template <class T>
void ExpectTypedRoundTrip(Tensor::element_type_t code, T first, T second, std::size_t width) {
  Tensor t("t", {2}, code);
  const T values[] = {first, second};
  // The capture spans all three typed calls, so a warning from any of them fails the comparison
  // below.
  testing::internal::CaptureStderr();
  t.SetData(values, 2);
  const std::size_t size = t.GetDataSize<T>();
  const T* got = t.GetData<T>();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << ElementTypeName(code);
  // This must be fatal, because the comparison below reads two whole elements through got.
  ASSERT_EQ(size, 2u) << ElementTypeName(code);
  // The width comes from the caller as a literal and not from sizeof(T), so an element type of the
  // wrong size is caught.
  EXPECT_EQ(t.data.size(), 2 * width) << ElementTypeName(code);
  EXPECT_EQ(std::memcmp(got, values, sizeof(values)), 0) << ElementTypeName(code);
  EXPECT_EQ(std::memcmp(t.data.data(), values, sizeof(values)), 0) << ElementTypeName(code);
}

TEST(TensorTest, TypedDataForEveryElementType) {
  ExpectTypedRoundTrip<std::int8_t>(Tensor::INT8, -128, 127, 1);
  ExpectTypedRoundTrip<std::int16_t>(Tensor::INT16, -32768, 0x1234, 2);
  ExpectTypedRoundTrip<std::int32_t>(Tensor::INT32, -7, 0x12345678, 4);
  ExpectTypedRoundTrip<std::int64_t>(Tensor::INT64, -1, INT64_C(0x123456789abcdef0), 8);
  ExpectTypedRoundTrip<std::uint8_t>(Tensor::UINT8, 0, 255, 1);
  ExpectTypedRoundTrip<std::uint16_t>(Tensor::UINT16, 65535, 1, 2);
  ExpectTypedRoundTrip<std::uint32_t>(Tensor::UINT32, 0xdeadbeef, 2, 4);
  ExpectTypedRoundTrip<std::uint64_t>(Tensor::UINT64, UINT64_MAX, 3, 8);
  ExpectTypedRoundTrip<float>(Tensor::F32, -1.5f, 3.25f, 4);
  ExpectTypedRoundTrip<double>(Tensor::F64, 1e300, -0.125, 8);
  // From here on the types are narrower than a byte, yet each element takes a whole byte: two int4
  // values fill 2 bytes and are not packed into one.
  ExpectTypedRoundTrip<int1>(Tensor::INT1, int1{-1}, int1{0}, 1);
  ExpectTypedRoundTrip<int2>(Tensor::INT2, int2{-2}, int2{1}, 1);
  ExpectTypedRoundTrip<int4>(Tensor::INT4, int4{-8}, int4{7}, 1);
  ExpectTypedRoundTrip<uint1>(Tensor::UINT1, uint1{1}, uint1{0}, 1);
  ExpectTypedRoundTrip<uint2>(Tensor::UINT2, uint2{3}, uint2{2}, 1);
  ExpectTypedRoundTrip<uint4>(Tensor::UINT4, uint4{15}, uint4{9}, 1);

  // The round trips above compare with the host's own bytes and so cannot show their order. Here
  // the lowest byte, 0x01, must come first.
  const std::int32_t little = 0x04030201;
  Tensor t("le", {1}, Tensor::INT32);
  t.SetData(&little, 1);
  EXPECT_EQ(t.data, (std::vector<std::int8_t>{1, 2, 3, 4})) << "host byte order is little-endian";
}

TEST(TensorTest, MismatchedTypedAccessWarnsAndProceeds) {
  Tensor t("w", {6}, Tensor::INT32);
  const std::int8_t bytes[] = {1, 2, 3, 4, 5, 6};
  testing::internal::CaptureStderr();
  // The element type is deduced from the pointer, so int8 (code 1) meets a tensor marked int32
  // (code 3).
  t.SetData(bytes, 6);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot set data with element type 1 to tensor w with element type 3\n");
  EXPECT_EQ(t.data.size(), 6u) << "the bytes are stored anyway";

  // The requested type matches the tensor here, and 6 / 4 rounds down to 1, leaving two bytes
  // uncounted.
  EXPECT_EQ(t.GetDataSize<std::int32_t>(), 1u) << "6 bytes hold one whole int32";

  // GoogleTest allows one stderr capture at a time, so each one is read and closed before the next
  // begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.GetDataSize<int4>(), 6u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot get size of data with element type 13 from tensor w with element type 3\n");

  testing::internal::CaptureStderr();
  const float* seen = t.GetData<float>();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cannot get data with element type 9 from tensor w with element type 3\n");
  // The mismatched call still returns the start of the stored bytes. The test compares addresses
  // and does not read through the float pointer.
  EXPECT_EQ(static_cast<const void*>(seen), static_cast<const void*>(t.data.data()));

  t.element_type = Tensor::INT8;
  // The type is named explicitly because it cannot be deduced from nullptr. The six bytes stored
  // earlier must be gone afterwards.
  t.SetData<std::int8_t>(nullptr, 0);
  EXPECT_TRUE(t.data.empty()) << "a count of 0 leaves no data";
}

// A caller may keep part of a tensor's own contents by handing SetData a pointer into them.
TEST(TensorTest, SetDataFromTheTensorsOwnContents) {
  struct Case {
    const char* name;
    // Offset into the tensor's elements, not bytes, at which the source pointer starts.
    std::size_t first;
    std::size_t count;
    std::vector<std::int32_t> want;
  };
  const Case kCases[] = {
      {"the same elements", 0, 4, {10, 20, 30, 40}},
      {"the tail, overlapping", 1, 3, {20, 30, 40}},
      {"the head", 0, 2, {10, 20}},
      {"nothing", 2, 0, {}},
  };
  for (const auto& c : kCases) {
    // Each case needs its own tensor, since SetData changes the contents the next case would start
    // from.
    Tensor t("own", {4}, Tensor::INT32);
    const std::int32_t values[] = {10, 20, 30, 40};
    t.SetData(values, 4);
    // The source lies inside the buffer being replaced, so clearing or reallocating it before the
    // copy would lose the values. In the tail case, bytes 4 to 15 move to 0 to 11, so source and
    // destination overlap.
    t.SetData(t.GetData<std::int32_t>() + c.first, c.count);
    ASSERT_EQ(t.GetDataSize<std::int32_t>(), c.want.size()) << c.name;
    EXPECT_EQ(std::vector<std::int32_t>(t.GetData<std::int32_t>(), t.GetData<std::int32_t>() + c.count), c.want)
        << c.name;
  }
}

TEST(TensorTest, CopyIsDeep) {
  Tensor original("orig", {2}, Tensor::INT16);
  const std::int16_t values[] = {10, 20};
  original.SetData(values, 2);
  original.shift = {3};
  original.scale = {0.5f};
  original.annotation = "note";
  original.is_model_output = true;

  Tensor copy(original);
  // Changes to the copy's data, shift and name must not reach the original, which would happen if
  // they shared storage.
  copy.GetData<std::int16_t>()[0] = 99;
  copy.shift[0] = 4;
  copy.name = "copy";
  EXPECT_EQ(original.GetData<std::int16_t>()[0], 10);
  EXPECT_EQ(original.shift[0], 3);
  EXPECT_EQ(original.name, "orig");
  // The members left untouched in the copy show that their values were carried over and not reset
  // to defaults.
  EXPECT_EQ(copy.scale, original.scale);
  EXPECT_EQ(copy.annotation, "note");
  EXPECT_TRUE(copy.is_model_output);
}

}  // namespace
}  // namespace qxdk::qxir
