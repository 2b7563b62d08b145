// Reference tensors: the record and its usability test, and reading them from the initializers of
// ONNX files written here byte for byte from the published field numbers.
#include "sim/reference_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using U4 = T4<uint32_t>;

// ---- A minimal protobuf writer: varints, tags and length-delimited fields ----

void Varint(std::string& out, uint64_t value) {
  // Writes seven bits at a time, lowest first, with the top bit set on every byte but the last:
  // 300 becomes 0xAC 0x02. Zero still gives one byte, since the final append is outside the loop.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}
// The low three bits carry the wire type, so field 7 with type 2 is 7 x 8 + 2 = 0x3A.
void Tag(std::string& out, int field, int wire_type) { Varint(out, static_cast<uint64_t>(field << 3 | wire_type)); }
// Strings, packed lists and nested messages all take this form. The length comes first, so a
// nested message must be complete before it is written, and models are built from the inside out.
void Bytes(std::string& out, int field, const std::string& bytes) {
  Tag(out, field, 2);
  Varint(out, bytes.size());
  out += bytes;
}

/// One TensorProto: dims (1, repeated int64, unpacked), data_type (2), name (8) and one value list.
struct Initializer {
  std::string name;
  std::vector<int64_t> dims;
  int data_type = 1;
  // Applies to ints alone; floats are written to field 4 whatever this holds.
  int value_field = 0;         // 4 float_data, 5 int32_data, 7 int64_data, 10 double_data, 11 uint64_data
  std::vector<uint64_t> ints;  // for the varint lists, packed
  std::vector<float> floats;   // for float_data, packed
  std::string raw;             // raw_data (9)

  std::string Encode() const {
    std::string out;
    // Empty dims write nothing at all, which is how the tests make a scalar.
    for (const int64_t d : dims) {
      Tag(out, 1, 0);
      Varint(out, static_cast<uint64_t>(d));
    }
    Tag(out, 2, 0);
    Varint(out, static_cast<uint64_t>(data_type));
    // Empty lists are left out entirely, so a tensor can be encoded with no value field. The copy
    // takes the host's float bytes as they are, which matches the format on a little-endian
    // machine.
    if (!floats.empty()) {
      std::string packed(floats.size() * 4, '\0');
      std::memcpy(packed.data(), floats.data(), packed.size());
      Bytes(out, 4, packed);
    }
    if (!ints.empty()) {
      std::string packed;
      for (const uint64_t v : ints) Varint(packed, v);
      Bytes(out, value_field, packed);
    }
    Bytes(out, 8, name);
    if (!raw.empty()) Bytes(out, 9, raw);
    return out;
  }
};

/// A ModelProto whose graph (7) holds the initializers (5), parsed as the simulator parses it.
ReferenceModel Model(const std::vector<Initializer>& initializers) {
  std::string graph;
  for (const Initializer& i : initializers) Bytes(graph, 5, i.Encode());
  std::string model;
  Bytes(model, 7, graph);
  bool parsed = false;
  ReferenceModel result = ReferenceModel::Parse(model.data(), model.size(), &parsed);
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a model.
  EXPECT_TRUE(parsed);
  return result;
}

// ---- The record ----

TEST(ReferenceTensorTest, SizeAndUsability) {
  // One byte more than the 1 x 2 x 2 x 3 = 12 the shape needs, so the same buffer serves both the
  // exact size and the oversized one that aborts.
  const std::vector<uint8_t> bytes(13, 7);
  const ReferenceTensor int8(std::string("t"), U4(1, 2, 2, 3), 1, bytes.data(), 12);
  EXPECT_TRUE(int8.HasData());
  EXPECT_EQ(int8.data, std::vector<uint8_t>(12, 7));
  EXPECT_DEATH(ReferenceTensor(std::string("t"), U4(1, 2, 2, 3), 1, bytes.data(), 13),
               testsupport::RegexEscape("internal error: \nPlease contact"));
  // No element type, a dimension of 0 and a default record are three separate ways to be unusable,
  // and none of them aborts.
  EXPECT_FALSE(ReferenceTensor(std::string("t"), U4(1, 2, 2, 3), 0, nullptr, 0).HasData());
  EXPECT_FALSE(ReferenceTensor(std::string("t"), U4(1, 0, 2, 3), 1, nullptr, 0).HasData());
  EXPECT_FALSE(ReferenceTensor().HasData());
  EXPECT_EQ(ReferenceTensor().name, "anonymous");
  // A 4-bit tensor holds one element per byte.
  EXPECT_TRUE(ReferenceTensor(std::string("t"), U4(1, 1, 1, 3), 13, bytes.data(), 3).HasData());
  EXPECT_DEATH(ReferenceTensor(std::string("t"), U4(1, 1, 1, 1), 18, bytes.data(), 1), "qxrtErrorIllegalElementType\n");
}

// ---- Reading initializers ----

TEST(ReadReferenceTensorTest, ShapesTypesAndValues) {
  // The 60 values are 3 x 4 x 5: the first of the five dimensions is 1 and can be dropped without
  // losing elements.
  Initializer five_dims{"a", {1, 1, 3, 4, 5}, 1, 0, {}, std::vector<float>(60, 0.5f), ""};
  Initializer scalar{"s", {}, 1, 0, {}, {2.5f}, ""};
  Initializer int8{"i8", {2}, 3, 5, {300, 0xFFFFFFFFFFFFFFFFull}, {}, ""};  // 300 and -1
  Initializer uint32{"u32", {1}, 12, 11, {(1ull << 32) + 5}, {}, ""};
  Initializer int64{"i64", {1}, 7, 7, {0xFFFFFFFFFFFFFFFEull}, {}, ""};
  Initializer raw{"raw", {1, 3}, 6, 0, {}, {}, std::string("\x01\0\0\0", 4)};  // 4 bytes for 3 int32
  const ReferenceModel model = Model({five_dims, scalar, int8, uint32, int64, raw});

  const ReferenceTensor a = FindReferenceTensor(&model, "a");
  // The leading 1 is gone. Shapes with fewer than four dimensions are filled with ones in front
  // instead, so {1, 3} reads as (1, 1, 1, 3) and a scalar as (1, 1, 1, 1).
  EXPECT_EQ(a.shape, U4(1, 3, 4, 5));
  EXPECT_EQ(a.element_type, 5u);
  EXPECT_TRUE(a.HasData());
  const ReferenceTensor s = FindReferenceTensor(&model, "s");
  EXPECT_EQ(s.shape, U4(1, 1, 1, 1));
  ASSERT_TRUE(s.HasData());
  float value = 0;
  std::memcpy(&value, s.data.data(), 4);
  EXPECT_EQ(value, 2.5f);
  // Values are cut to the element's width, not clamped: 300 is 0x12C and keeps 0x2C, -1 keeps
  // 0xFF, and 2^32 + 5 keeps 5.
  EXPECT_EQ(FindReferenceTensor(&model, "i8").data, (std::vector<uint8_t>{0x2C, 0xFF}));
  EXPECT_EQ(FindReferenceTensor(&model, "u32").data, (std::vector<uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(FindReferenceTensor(&model, "i64").data,
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Raw data is taken unchecked: the tensor comes back and fails the usability test.
  const ReferenceTensor r = FindReferenceTensor(&model, "raw");
  EXPECT_EQ(r.shape, U4(1, 1, 1, 3));
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_FALSE(r.HasData());
  // A name that is absent and a null model give the same default record, so callers tell failure
  // by the name or by HasData.
  EXPECT_EQ(FindReferenceTensor(&model, "missing").name, "anonymous");
  EXPECT_EQ(FindReferenceTensor(nullptr, "a").name, "anonymous");
}

TEST(ReadReferenceTensorTest, FaultyTensorsWarnOnce) {
  // Runs in a child so that its whole output can be compared. The names are looked up twice but
  // each warning is expected once, so the second round must stay silent.
  const ChildResult child = RunInChild([] {
    Initializer batched{"b", {2, 1, 1, 1, 1}, 1, 0, {}, {1, 2}, ""};
    Initializer five_of_six{"f", {1, 1, 2, 3}, 5, 5, {1, 2, 3, 4, 5}, {}, ""};
    Initializer zero{"z", {1, 1, 1, 0}, 1, 0, {}, {}, ""};
    const ReferenceModel model = Model({batched, five_of_six, zero});
    for (int i = 0; i < 2; ++i) {
      for (const char* name : {"b", "f", "z"}) {
        // The exit code is how the child reports a lookup that wrongly succeeded.
        if (FindReferenceTensor(&model, name).name != "anonymous") std::_Exit(1);
      }
    }
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.output,
            "WARNING: Cannot parse ONNX formatted file for the tensor b: The tensor has more than 4 dim and high dim "
            "is not 1\n"
            "WARNING: Cannot parse ONNX formatted file for the tensor f: tensor dimension and data byte size does not "
            "match\n"
            "WARNING: Cannot parse ONNX formatted file for the tensor z: invalid data\n");
}

// Parsing accepts both the repeated name and the unknown type. The repeat resolves to the earlier
// tensor, while the type ends the process with code 2 when that tensor is looked up, instead of
// giving a warning.
TEST(ReadReferenceTensorTest, FirstOfTwoAndUnknownType) {
  Initializer first{"x", {1}, 3, 5, {1}, {}, ""};
  Initializer second{"x", {1}, 3, 5, {2}, {}, ""};
  Initializer boolean{"flag", {1}, 9, 5, {1}, {}, ""};
  const ReferenceModel model = Model({first, second, boolean});
  EXPECT_EQ(FindReferenceTensor(&model, "x").data, std::vector<uint8_t>{1});
  EXPECT_EXIT(FindReferenceTensor(&model, "flag"), testing::ExitedWithCode(2), "^ERROR: Unknown ONNX data type: 9\n$");
}

TEST(ReferenceModelTest, BytesThatDoNotParse) {
  // Every byte has its continuation bit set, so the first varint never ends.
  const std::string junk = "\xFF\xFF\xFF";
  // Starts as true so that the check below proves Parse wrote the false.
  bool parsed = true;
  const ReferenceModel model = ReferenceModel::Parse(junk.data(), junk.size(), &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_EQ(model.InitializerCount(), 0u);
}

}  // namespace
}  // namespace qxdk
