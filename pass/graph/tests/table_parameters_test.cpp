// Reading the table-parameter tensors of the lowered lookups: the record each form gives, and the
// refusals naming the layer and the table of a tensor that holds no valid parameters or a table the
// element-wise unit does not look the layer's values up through.
#include "pass/graph/table_parameters.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/tensor.h"

namespace qxdk::testing {
namespace {

// Builds small literal tensors holding table parameters, either as int16 values or as int8 text
// with fields separated by #, and passes them to pass::ReadTableParameters. The accepted forms are
// checked through fields of the returned record, and the text and int16 forms of one table must
// compare equal. The refused forms must end the process with exit code 1 and a message that starts
// with the layer and the tensor's name. That name is the "t" given here, which the expected
// messages rely on.
std::shared_ptr<Tensor> Table(uint32_t element_type) {
  auto t = Tensor::Create("t", kTensorLiteral, element_type);
  t->SetDefaultDimVectorMapper(false);
  return t;
}

std::shared_ptr<Tensor> Values(std::vector<int16_t> params) {
  auto t = Table(ELEMENT_TYPE_INT16);
  // The length is read before the next line moves the vector away; after the move its size could
  // no longer be relied on.
  t->SetRealDimVector({1, 1, 1, static_cast<uint32_t>(params.size())});
  t->SetData(std::move(params));
  return t;
}

// One int8 per character with no terminating zero, so "2#-7" becomes four bytes.
std::shared_ptr<Tensor> Text(const std::string& text) {
  auto t = Table(ELEMENT_TYPE_INT8);
  t->SetRealDimVector({1, 1, 1, static_cast<uint32_t>(text.size())});
  t->SetData(std::vector<int8_t>(text.begin(), text.end()));
  return t;
}

// A kind whose length is the whole parameter array: `kind`, then zeros.
std::vector<int16_t> Kind(int16_t kind, size_t length) {
  std::vector<int16_t> params(length, 0);
  // Needs a length of at least 1, as the kind is written without a check.
  params[0] = kind;
  return params;
}

TEST(ReadTableParametersTest, EachFormForTheValuesItLooksUp) {
  std::vector<int16_t> zoned = Kind(2, 428);
  zoned[1] = -7;
  const std::shared_ptr<lut::LutAttrForTnx> int16 =
      pass::ReadTableParameters(*Values(zoned), "sm", "exponent table", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT16);
  // The cast is unchecked, so its type must match the record that a kind 2 table gives.
  EXPECT_EQ(static_cast<const lut::LutAttrV31ForInt16&>(*int16).left_line_range.b, -7);
  // The text has just two fields, kind 2 and -7, yet must equal the 428-value array: the fields it
  // leaves out count as zeros.
  const std::shared_ptr<lut::LutAttrForTnx> from_text =
      pass::ReadTableParameters(*Text("2#-7"), "sm", "exponent table", ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT8);
  EXPECT_TRUE(static_cast<const lut::LutAttrV31ForInt16&>(*from_text) ==
              static_cast<const lut::LutAttrV31ForInt16&>(*int16));
  const std::shared_ptr<lut::LutAttrForTnx> bytes =
      pass::ReadTableParameters(*Text("1#9"), "div", "reciprocal table", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT8);
  EXPECT_EQ(static_cast<const lut::LutAttrV31ForInt8&>(*bytes).odd_channel_table[0], 9);
}

TEST(ReadTableParametersDeathTest, RefusalsNameTheLayerAndTheTable) {
  // The messages are regular expressions, hence the escaped parentheses; the anchor pins the layer
  // and table to the start.
  const std::string head = "^unsupported model: layer \"sm\": the exponent table \"t\" ";
  std::vector<int16_t> bad_round = Kind(2, 428);
  // 3 is the first value past the accepted round modes 0, 1 and 2.
  bad_round[426] = 3;
  // Byte positions count from 0: in "2#1x#5" the kind is byte 0, the separator byte 1, so "1x"
  // starts at byte 2. The float32 tensor gets no data, so its type alone must cause the refusal.
  const struct {
    const char* name;
    std::shared_ptr<Tensor> table;
    uint32_t in;
    std::string message;
  } kCases[] = {
      {"unknown kind", Values(Kind(7, 428)), ELEMENT_TYPE_INT16,
       "is of kind 7, none of the table kinds 0 \\(six zones\\), 1 \\(a byte table\\) and 2 \\(six zones of int16 "
       "tables\\)"},
      {"unknown kind in text", Text("3#1#2"), ELEMENT_TYPE_INT16, "is of kind 3, none of the table kinds"},
      {"short", Values(Kind(2, 427)), ELEMENT_TYPE_INT16, "of kind 2 holds 427 values, but its kind needs 428"},
      {"no values", Values({}), ELEMENT_TYPE_INT16, "holds no values"},
      {"round mode", Values(bad_round), ELEMENT_TYPE_INT16,
       "of kind 2 has the round mode 3 \\(value 426\\), none of 0, 1 and 2"},
      {"text field", Text("2#1x#5"), ELEMENT_TYPE_INT16,
       "holds the field \"1x\" at byte 2, which is no decimal number"},
      {"negative zero", Text("2#-0"), ELEMENT_TYPE_INT16,
       "holds the field \"-0\" at byte 2, which is no decimal number"},
      {"float32", Table(ELEMENT_TYPE_FLOAT32), ELEMENT_TYPE_INT16,
       "has element type float32: table parameters are int16 values, or int8 bytes that write them as text"},
      {"six zones", Values(Kind(0, 571)), ELEMENT_TYPE_INT16,
       "is of kind 0, six zones that the element-wise unit does not load, but the layer looks int16 values up "
       "through it into int16 values, which a kind 2 table serves"},
      {"byte table of int16 values", Text("1#9"), ELEMENT_TYPE_INT16,
       "is of kind 1, a byte table for int8 values, but the layer looks int16 values up through it into int16 "
       "values, which a kind 2 table serves"},
      {"zoned table of int8 values", Values(Kind(2, 428)), ELEMENT_TYPE_INT8,
       "is of kind 2, zoned tables for int16 values, but the layer looks int8 values up through it into int16 "
       "values, which no kind of table serves"},
  };
  // Just the input type varies; the output type stays int16.
  for (const auto& c : kCases) {
    EXPECT_EXIT(pass::ReadTableParameters(*c.table, "sm", "exponent table", c.in, ELEMENT_TYPE_INT16),
                ::testing::ExitedWithCode(1), head + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
