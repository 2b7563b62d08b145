// The first-generation instruction classes of both chips: their kinds, field boundaries, overflow
// reports, completeness, copies and the SetDdrAddr copy of code generation.
#include "isa/q7/q7_instructions.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "isa/q7/tests/q7_test_support.h"

namespace qxdk::isa {
namespace {

using q7_test::AllClasses;
using q7_test::Bytes;
using q7_test::ClassEntry;
using q7_test::ClassNamed;

// Shifts the opcode to bits 58-63, where `EncodeWord` puts it. The widening to 64 bits has to come
// first, since shifting a 32-bit value by 58 is undefined. Opcode 37 gives the top byte 0x94 (37 x
// 4), as in the worked Conv word. The literal 58 keeps the expectation independent of
// `kQ7OpcodeShift`.
constexpr uint64_t Opcode(uint32_t opcode) { return uint64_t{opcode} << 58; }

// The bits of `width` from `first` up.
constexpr uint64_t Bits(uint32_t first, uint32_t width) {
  // A shift by the full 64 bits is undefined, so that width takes 0 instead, and 0 - 1 wraps to
  // all ones. Otherwise 2^width - 1 is moved up: `Bits(47, 11)` is 0x7FF at bits 47-57. `first`
  // must stay below 64.
  return ((width == 64 ? 0 : (uint64_t{1} << width)) - 1) << first;
}

// Compares the generated classes with a layout written out by hand, so a changed row in the field
// or kind tables fails here even when encoder and decoder still agree with each other.
TEST(Q7KindsTest, EveryClassAnswersItsKindAndLayout) {
  // Per kind: opcode, format name, unit, and per family (Q7, Q7A) the first bit of the first
  // field and the field widths in encoding order. Each field starts where the one before ends,
  // except that bit 50 of a Check belongs to no field; the last field ends at bit 57.
  struct Case {
    // Without the family prefix; the loop puts "Q7" or "Q7A" in front to look the class up by
    // name.
    const char* kind;
    uint32_t opcode;
    // One letter, 'a' + opcode % 26, so opcodes 26 apart share it: Check (8) and Store (34) are
    // both "i".
    const char* name;
    uint32_t unit;
    // Index 0 is the first chip, 1 the second revision. A kind without fields has 58 here, the
    // position at which the walk over the fields must end.
    uint32_t first_bit[2];
    // The widths add up, from the first bit, to 58. SetDdrAddr is 2 + 1 + 3 + 20 + 32 on the first
    // chip and 1 + 1 + 3 + 21 + 32 on the second revision: the wider third field begins one bit
    // lower, and the 32-bit field stays at bit 26 in both.
    std::vector<uint32_t> widths[2];
  };
  const Case kCases[] = {
      {"Nop", 0, "a", 1, {58, 58}, {{}, {}}},
      {"SetDdrAddr", 1, "b", 3, {2, 1}, {{1, 3, 20, 32}, {1, 3, 21, 32}}},
      {"SetFeatureAddr", 2, "c", 3, {10, 8}, {{4, 4, 4, 4, 6, 10, 6, 10}, {4, 4, 4, 4, 6, 11, 6, 11}}},
      {"SetFeature", 3, "d", 3, {2, 2}, {{9, 16, 11, 11, 9}, {9, 16, 11, 11, 9}}},
      {"SetConvAddr", 4, "e", 3, {2, 5}, {{6, 10, 6, 10, 4, 4, 6, 10}, {11, 6, 11, 4, 4, 6, 11}}},
      {"SetOutput", 5, "f", 3, {3, 3}, {{1, 1, 1, 1, 2, 2, 16, 9, 11, 11}, {1, 1, 1, 1, 2, 2, 16, 9, 11, 11}}},
      {"SetFetchRoi", 6, "g", 3, {2, 2}, {{7, 16, 11, 11, 11}, {7, 16, 11, 11, 11}}},
      {"FetchResizedImage", 7, "h", 8, {24, 23}, {{1, 1, 8, 8, 10, 6}, {1, 1, 8, 8, 11, 6}}},
      {"Check", 8, "i", 4, {47, 47}, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
      {"Return", 9, "j", 2, {58, 58}, {{}, {}}},
      {"SetPostProcessBlock", 10, "k", 3, {0, 0}, {{1, 1, 12, 12, 12, 12, 4, 4}, {1, 1, 12, 12, 12, 12, 4, 4}}},
      {"SetPostProcessParam", 11, "l", 3, {4, 4}, {{10, 15, 16, 6, 7}, {10, 15, 16, 6, 7}}},
      {"Load", 32, "g", 6, {4, 3}, {{10, 6, 1, 2, 17, 17, 1}, {11, 6, 1, 2, 17, 17, 1}}},
      {"LoadPyramid", 33, "h", 7, {3, 2}, {{10, 6, 1, 12, 12, 12, 1, 1}, {11, 6, 1, 12, 12, 12, 1, 1}}},
      {"Store", 34, "i", 5, {3, 2}, {{1, 10, 6, 1, 2, 17, 17, 1}, {1, 11, 6, 1, 2, 17, 17, 1}}},
      {"Reorder", 35, "j", 15, {18, 16}, {{4, 4, 14, 10, 6, 1, 1}, {4, 4, 15, 11, 6, 1, 1}}},
      {"FetchRoi", 36, "k", 15, {6, 6}, {{1, 1, 16, 9, 16, 9}, {1, 1, 16, 9, 16, 9}}},
      {"Conv",
       37,
       "l",
       9,
       {2, 4},
       {{7, 1, 1, 13, 7, 5, 4, 8, 2, 2, 1, 1, 2, 2}, {6, 1, 13, 7, 5, 4, 8, 2, 2, 1, 1, 2, 2}}},
      {"Pooling", 38, "m", 10, {28, 28}, {{1, 1, 16, 9, 1, 1, 1}, {1, 1, 16, 9, 1, 1, 1}}},
      {"RoiResize", 40, "o", 11, {6, 6}, {{1, 11, 8, 16, 16}, {1, 11, 8, 16, 16}}},
      {"PostProcess", 41, "p", 18, {4, 3}, {{1, 10, 6, 4, 4, 16, 1, 6, 6}, {1, 11, 6, 4, 4, 16, 1, 6, 6}}},
  };
  // Each row stands for two classes, one per family, so 21 rows must match 42 classes. A class
  // added to the list without a row here stops the test.
  ASSERT_EQ(AllClasses().size(), 2 * std::size(kCases));
  for (const Case& c : kCases) {
    for (int family = 0; family < 2; ++family) {
      const std::string name = std::string(family == 0 ? "Q7" : "Q7A") + c.kind;
      const auto inst = ClassNamed(name).make();
      EXPECT_EQ(inst->GetOpcode(), c.opcode) << name;
      EXPECT_EQ(inst->GetName(), c.name) << name;
      // Checks the letters in the table above against the rule they follow, so a mistyped row
      // cannot pass together with an equally mistyped kind table.
      EXPECT_EQ(inst->GetName(), std::string(1, static_cast<char>('a' + c.opcode % 26))) << name;
      EXPECT_EQ(inst->GetInstKind(), c.unit) << name;
      EXPECT_EQ(inst->GetEncodedSize(), 8u) << name;
      EXPECT_EQ(inst->IsSecondRevision(), family == 1) << name;
      const std::vector<uint32_t>& widths = c.widths[family];
      // Fatal, because the loop below indexes the class's fields by the positions of `widths`;
      // with fewer fields it would read past the span.
      ASSERT_EQ(inst->GetFields().size(), widths.size()) << name;
      uint32_t bit = c.first_bit[family];
      for (size_t i = 0; i < widths.size(); ++i) {
        // The gap in a Check lies between its third and fourth fields: positions run 47, 48, 49,
        // then 51 to 57. Without the step, the fourth field would be expected at 50 and the
        // closing check would stop at 57.
        if (c.opcode == 8 && bit == 50) ++bit;
        const Q7Field& f = inst->GetFields()[i];
        EXPECT_EQ(f.index, i) << name << " field " << i;
        EXPECT_EQ(f.first_bit, bit) << name << " field " << i;
        EXPECT_EQ(f.width, widths[i]) << name << " field " << i;
        bit += widths[i];
      }
      // Together with the position checks this shows that no bit is left free between the last
      // field and the opcode.
      EXPECT_EQ(bit, 58u) << name;
      // A fresh instruction encodes its opcode alone.
      EXPECT_EQ(inst->EncodeWord(), Opcode(c.opcode)) << name;
    }
  }
}

// One field through its own setter and getter: its class, first bit and width as the word
// layout gives them.
struct BoundaryRow {
  // The macro builds it from the same family and kind as the casts below, so the instruction made
  // by this name is of the class the casts expect.
  const char* class_name;
  // The name in the field table, through which the tests find the field's index and report line.
  const char* field;
  uint32_t first_bit;
  uint32_t width;
  // Type-erased so that rows of different classes fit in one array. The reference `dynamic_cast`
  // inside throws `std::bad_cast` if the instruction is of another class.
  std::function<void(Q7FamilyBInst&, uint32_t)> set;
  std::function<uint32_t(const Q7FamilyBInst&)> get;
};

// Setter and getter are separate arguments because their names can differ: SetFeature's param4 is
// written by `SetParam4` and read by `GetFeatureBatchCM1`. The first bit and the width are typed
// in by hand, not taken from the field table, so they check it.
#define ROW(family, kind, setter, getter, field, first, width)                                         \
  BoundaryRow {                                                                                        \
#family #kind, field, first, width,                                                                  \
        [](Q7FamilyBInst& i, uint32_t v) { dynamic_cast<family##kind&>(i).Set##setter(v); },            \
        [](const Q7FamilyBInst& i) { return dynamic_cast<const family##kind&>(i).Get##getter(); } \
  }

// Every kind with fields in both families; the fields that differ between the chips, those that
// cross from the first 32-bit half into the second, the 32-bit field and the fields with getters
// of their own.
const BoundaryRow kBoundaries[] = {
    ROW(Q7, SetDdrAddr, Param0, Param0, "param0", 2, 1),
    ROW(Q7, SetDdrAddr, Param2, Param2, "param2", 6, 20),
    ROW(Q7, SetDdrAddr, Param3, Param3, "param3", 26, 32),
    ROW(Q7A, SetDdrAddr, Param0, Param0, "param0", 1, 1),
    ROW(Q7A, SetDdrAddr, Param2, Param2, "param2", 5, 21),
    ROW(Q7A, SetDdrAddr, Param3, Param3, "param3", 26, 32),
    ROW(Q7, SetFeatureAddr, Param5, Param5, "param5", 32, 10),
    ROW(Q7, SetFeatureAddr, Param7, Param7, "param7", 48, 10),
    ROW(Q7A, SetFeatureAddr, Param5, Param5, "param5", 30, 11),
    ROW(Q7A, SetFeatureAddr, Param7, Param7, "param7", 47, 11),
    ROW(Q7, SetFeature, Param1, Param1, "param1", 11, 16),
    ROW(Q7, SetFeature, Param4, FeatureBatchCM1, "param4", 49, 9),
    ROW(Q7A, SetFeature, Param4, FeatureBatchCM1, "param4", 49, 9),
    ROW(Q7, SetConvAddr, Param0, Param0, "param0", 2, 6),
    ROW(Q7, SetConvAddr, Param7, Param7, "param7", 48, 10),
    ROW(Q7A, SetConvAddr, Param0, Param0, "param0", 5, 11),
    ROW(Q7A, SetConvAddr, Param6, Param6, "param6", 47, 11),
    ROW(Q7, SetOutput, Param6, Param6, "param6", 11, 16),
    ROW(Q7A, SetOutput, Param9, Param9, "param9", 47, 11),
    ROW(Q7, SetFetchRoi, Param2, Param2, "param2", 25, 11),
    ROW(Q7A, SetFetchRoi, Param4, Param4, "param4", 47, 11),
    ROW(Q7, FetchResizedImage, Param4, Param4, "param4", 42, 10),
    ROW(Q7A, FetchResizedImage, Param4, Param4, "param4", 41, 11),
    ROW(Q7A, FetchResizedImage, Param5, Param5, "param5", 52, 6),
    ROW(Q7, Check, Param2, Param2, "param2", 49, 1),
    ROW(Q7, Check, Param3, Param3, "param3", 51, 1),
    ROW(Q7A, Check, Param9, Param9, "param9", 57, 1),
    ROW(Q7, SetPostProcessBlock, BlockLastFlag, BlockLastFlag, "block_last_flag", 0, 1),
    ROW(Q7A, SetPostProcessBlock, Param7, Param7, "param7", 54, 4),
    ROW(Q7, SetPostProcessParam, Param2, Param2, "param2", 29, 16),
    ROW(Q7A, SetPostProcessParam, Param4, Param4, "param4", 51, 7),
    ROW(Q7, Load, Param0, Param0, "param0", 4, 10),
    ROW(Q7A, Load, Param0, Param0, "param0", 3, 11),
    ROW(Q7A, Load, Param5, Param5, "param5", 40, 17),
    ROW(Q7, LoadPyramid, Param0, Param0, "param0", 3, 10),
    ROW(Q7A, LoadPyramid, Param0, Param0, "param0", 2, 11),
    ROW(Q7A, LoadPyramid, Param4, Param4, "param4", 32, 12),
    ROW(Q7, Store, Param1, Param1, "param1", 4, 10),
    ROW(Q7, Store, Param6, Param6, "param6", 40, 17),
    ROW(Q7A, Store, Param0, Param0, "param0", 2, 1),
    ROW(Q7A, Store, Param1, Param1, "param1", 3, 11),
    ROW(Q7, Reorder, Param2, Param2, "param2", 26, 14),
    ROW(Q7, Reorder, Param3, Param3, "param3", 40, 10),
    ROW(Q7A, Reorder, Param2, Param2, "param2", 24, 15),
    ROW(Q7A, Reorder, Param3, Param3, "param3", 39, 11),
    ROW(Q7, FetchRoi, Param4, Param4, "param4", 33, 16),
    ROW(Q7A, FetchRoi, Param5, Param5, "param5", 49, 9),
    ROW(Q7, Conv, Param0, Param0, "param0", 2, 7),
    ROW(Q7, Conv, Param5, Param5, "param5", 31, 5),
    ROW(Q7, Conv, Param7, KernelBatchKM1, "param7", 40, 8),
    ROW(Q7, Conv, CompKcp, CompKcp, "comp_kcp", 54, 2),
    ROW(Q7A, Conv, Param0, Param0, "param0", 4, 6),
    ROW(Q7A, Conv, Param4, Param4, "param4", 31, 5),
    ROW(Q7A, Conv, Param6, KernelBatchKM1, "param6", 40, 8),
    ROW(Q7A, Conv, LayerType, LayerType, "layer_type", 56, 2),
    ROW(Q7, Pooling, Param3, Param3, "param3", 46, 9),
    ROW(Q7A, Pooling, Param6, Param6, "param6", 57, 1),
    ROW(Q7, RoiResize, Param1, Param1, "param1", 7, 11),
    ROW(Q7A, RoiResize, Param4, Param4, "param4", 42, 16),
    ROW(Q7, PostProcess, Param1, Param1, "param1", 5, 10),
    ROW(Q7A, PostProcess, Param0, Param0, "param0", 3, 1),
    ROW(Q7A, PostProcess, Param1, Param1, "param1", 4, 11),
    ROW(Q7A, PostProcess, Param8, Param8, "param8", 52, 6),
};

#undef ROW

// The row of `field` in the class's table.
const Q7Field& FieldOf(const Q7FamilyBInst& inst, const std::string& field) {
  // The returned reference points into the class's static table and does not depend on the life of
  // `inst`.
  for (const Q7Field& f : inst.GetFields()) {
    // Compares the characters, not the pointers, since one side is a `std::string`.
    if (f.name == field) return f;
  }
  // The non-fatal form, because the fatal assertions of GoogleTest return void and this function
  // must return a reference.
  ADD_FAILURE() << inst.GetName() << " has no field " << field;
  static const Q7Field kNone{};
  return kNone;
}

// Goes through each named setter and getter, whereas the layout test reads only the field
// descriptions. This catches a setter or getter tied to the wrong index.
TEST(Q7FieldBoundaryTest, TheLargestValueFillsExactlyTheFieldsBits) {
  for (const BoundaryRow& row : kBoundaries) {
    const std::string what = std::string(row.class_name) + " " + row.field;
    const auto inst = ClassNamed(row.class_name).make();
    // 2^width - 1 from the row's own width, for example 2047 for 11 bits, rather than from the
    // field's `Max()`, which is under test.
    const uint32_t max = static_cast<uint32_t>(Bits(0, row.width));
    row.set(*inst, max);
    EXPECT_EQ(row.get(*inst), max) << what;
    // Comparing the whole word shows both that no bit of the value is lost and that none spills
    // into a neighbour or the opcode. For the first chip's SetDdrAddr param3, bits 26-57 and
    // opcode 1 give 0x07FFFFFFFC000000.
    EXPECT_EQ(inst->EncodeWord(), Opcode(inst->GetOpcode()) | Bits(row.first_bit, row.width)) << what;
    // Only this field's set bit is on.
    const Q7Field& f = FieldOf(*inst, row.field);
    // True would be right only for a class with a single field. The classes in the table have at
    // least four, so one set field must leave each incomplete.
    EXPECT_EQ(inst->AllFieldsAreSet(), inst->GetFields().size() == 1) << what;
    EXPECT_EQ(inst->GetFieldValue(f.index), max) << what;
  }
}

TEST(Q7FieldBoundaryDeathTest, OneMoreEndsWithTheFieldsOverflowReport) {
  for (const BoundaryRow& row : kBoundaries) {
    if (row.width == 32) continue;  // every 32-bit value fits
    const std::string what = std::string(row.class_name) + " " + row.field;
    const auto inst = ClassNamed(row.class_name).make();
    // Read from the table instead of written as a number: it comes from `__LINE__`, so it moves
    // whenever rows are added above it.
    const uint32_t line = FieldOf(*inst, row.field).line;
    // The smallest value that does not fit, such as 1024 for 10 bits. Skipping the 32-bit fields
    // also keeps this shift defined.
    const uint32_t too_big = uint32_t{1} << row.width;
    // The statement runs in a child process, so `inst` is unchanged here and serves again for the
    // setter by index. The anchored pattern demands the report and nothing else on standard error.
    EXPECT_EXIT(row.set(*inst, too_big), ::testing::KilledBySignal(SIGABRT),
                "^Internal Error at line " + std::to_string(line) + ": " + std::to_string(too_big) +
                    " Please contact QXDK Team\n$")
        << what;
    // The setter by index reports the same line.
    EXPECT_EXIT(inst->SetFieldValue(FieldOf(*inst, row.field).index, too_big), ::testing::KilledBySignal(SIGABRT),
                "^Internal Error at line " + std::to_string(line) + ": ")
        << what;
  }
}

// The overflow report identifies a field by its line alone, so two fields of one family on the
// same line could not be told apart. That would happen if one macro use expanded to several field
// rows, as they would all get the same `__LINE__`.
TEST(Q7FieldBoundaryTest, OverflowLinesAreDistinctWithinAFamily) {
  std::map<uint32_t, std::string> lines[2];
  for (const ClassEntry& entry : AllClasses()) {
    // The span views the class's static table, not the instruction, so it stays valid when the
    // temporary from `make()` is destroyed before the body runs.
    for (const Q7Field& f : entry.make()->GetFields()) {
      // The bool picks the map: 0 for the first chip, 1 for the second revision. `emplace` leaves
      // an existing entry alone, so on a clash `it` names the field that took the line first.
      const auto [it, added] = lines[entry.second_revision].emplace(f.line, entry.name + " " + f.name);
      EXPECT_TRUE(added) << entry.name << " " << f.name << " shares line " << f.line << " with " << it->second;
    }
  }
  // The totals of the field lists. The second revision has two fewer because its SetConvAddr has 7
  // fields instead of 8 and its Conv 13 instead of 14.
  EXPECT_EQ(lines[0].size(), 140u);
  EXPECT_EQ(lines[1].size(), 138u);
}

TEST(Q7InstTest, CompleteOnlyOnceEveryFieldIsSet) {
  for (const ClassEntry& entry : AllClasses()) {
    const auto inst = entry.make();
    const size_t n = inst->GetFields().size();
    // With no fields the mask of required bits is (1 << 0) - 1 = 0, which equals the initial set
    // bits, so Nop and Return are complete from the start.
    if (n == 0) {
      EXPECT_TRUE(inst->AllFieldsAreSet()) << entry.name;
      continue;
    }
    EXPECT_FALSE(inst->AllFieldsAreSet()) << entry.name;
    // Any one field left out keeps the instruction incomplete.
    for (size_t missing = 0; missing < n; ++missing) {
      // A new instruction for each round, as no operation clears a single set bit.
      const auto partial = entry.make();
      for (size_t i = 0; i < n; ++i) {
        if (i != missing) partial->SetFieldValue(i, 0);
      }
      EXPECT_FALSE(partial->AllFieldsAreSet()) << entry.name << " without field " << missing;
      // Zero counts as set: completeness records that the setter ran, not the value. The encoded
      // word is the same before and after this call.
      partial->SetFieldValue(missing, 0);
      EXPECT_TRUE(partial->AllFieldsAreSet()) << entry.name;
    }
  }
}

TEST(Q7InstTest, ACloneIsIndependentAndKeepsTheBasePart) {
  auto source = std::make_shared<Q7AReorder>();
  source->annotation = "reorder_0";
  source->origin_id = 42;
  source->marker = 0x12345;
  source->marker_low16 = 0x2345;
  source->dynamic_n_index = 3;
  source->dynamic_n_offset = 2;
  source->layer_value_a = 7;
  source->layer_value_b = 8;
  source->debug_dims = {1, 2, 3, 4, 1, 2, 4, 8};
  source->auxiliary_word = 0x1122334455667788u;
  source->source_layer_name = "layer";
  source->source_layer_id = 9;
  source->load_store_flag = 1;
  source->check_size = 77;
  // 1 fits every field, the narrowest being one bit wide.
  for (size_t i = 0; i < Q7AReorder::kFieldCount; ++i) source->SetFieldValue(i, 1);
  // Kept from before the clone is changed, to show at the end that writing to the clone did not
  // reach the source.
  const auto source_bytes = Bytes(*source);

  const std::shared_ptr<BInst> clone = source->Clone();
  auto* reorder = AsQ7<Q7AReorder>(clone.get());
  ASSERT_NE(reorder, nullptr);
  EXPECT_TRUE(reorder->AllFieldsAreSet());
  EXPECT_EQ(Bytes(*reorder), source_bytes);
  EXPECT_EQ(reorder->annotation, "reorder_0");
  EXPECT_EQ(reorder->origin_id, 42);
  EXPECT_EQ(reorder->marker, 0x12345);
  EXPECT_EQ(reorder->marker_low16, 0x2345);
  EXPECT_EQ(reorder->dynamic_n_index, 3);
  EXPECT_EQ(reorder->dynamic_n_offset, 2);
  EXPECT_EQ(reorder->layer_value_a, 7u);
  EXPECT_EQ(reorder->layer_value_b, 8u);
  EXPECT_EQ(reorder->debug_dims[7], 8);
  EXPECT_EQ(reorder->auxiliary_word, 0x1122334455667788u);
  EXPECT_EQ(reorder->source_layer_name, "layer");
  EXPECT_EQ(reorder->source_layer_id, 9u);
  EXPECT_EQ(reorder->load_store_flag, 1);
  EXPECT_EQ(reorder->check_size, 77u);
  // The clone's self pointer is its own.
  EXPECT_EQ(reorder->shared_from_this(), clone);

  // The largest value of this 15-bit field. The first chip's param2 has 14 bits and would refuse
  // it.
  reorder->SetParam2(0x7FFF);
  reorder->origin_id = 5;
  EXPECT_EQ(Bytes(*source), source_bytes);
  EXPECT_EQ(source->GetParam2(), 1u);
  EXPECT_EQ(source->origin_id, 42);

  // A copy made before every field is set keeps the missing set bits.
  Q7ASetDdrAddr partial;
  // One of four fields is set, so the copied set bits are 0x1 against the required 0xF.
  partial.SetParam0(1);
  EXPECT_FALSE(partial.Clone()->AllFieldsAreSet());
}

TEST(Q7InstTest, NewInstructionsCarryTheConstructionValues) {
  const Q7Conv conv;
  // `conv` is default-initialised, as the decoders build their instructions, so these values must
  // come from the members' own initialisers and not from prior zeroing.
  EXPECT_EQ(conv.annotation, "");
  EXPECT_EQ(conv.origin_id, -1);
  EXPECT_EQ(conv.marker, -1);
  EXPECT_EQ(conv.marker_low16, -1);
  EXPECT_EQ(conv.dynamic_n_index, 0);
  EXPECT_EQ(conv.auxiliary_word, 0u);
  // Load and SetFetchRoi share the format name; the opcode tells them apart.
  EXPECT_EQ(Q7Load().GetName(), Q7SetFetchRoi().GetName());
  EXPECT_EQ(Q7Load().GetOpcode(), 32u);
  EXPECT_EQ(Q7SetFetchRoi().GetOpcode(), 6u);
}

TEST(MakeQ7SetDdrAddrTest, CopiesTheFieldsAndTheBasePart) {
  auto source = std::make_shared<Q7SetDdrAddr>();
  source->SetParam0(1);
  source->SetParam1(7);
  source->origin_id = 11;
  // Handed over as the base class, so the function has to find the concrete class itself.
  const std::shared_ptr<BInst> as_binst = source;
  const std::shared_ptr<Q7SetDdrAddr> copy = MakeQ7SetDdrAddr(*as_binst);
  // A new object, not a second owner of the source; the writes below depend on that.
  ASSERT_NE(copy, source);
  EXPECT_EQ(copy->GetParam0(), 1u);
  EXPECT_EQ(copy->GetParam1(), 7u);
  EXPECT_EQ(copy->origin_id, 11);
  // Two of the four fields were set in the source, and the copy takes over exactly that state. The
  // caller completes it with param2 and param3.
  EXPECT_FALSE(copy->AllFieldsAreSet());
  copy->SetParam2(0xFFFFF);
  copy->SetParam3(0xFFFFFFFFu);
  EXPECT_TRUE(copy->AllFieldsAreSet());
  EXPECT_FALSE(source->AllFieldsAreSet());
}

TEST(MakeQ7SetDdrAddrDeathTest, OnlyFromTheFirstChipsSetDdrAddr) {
  // The second revision's class has the same opcode 1, so this passes only if the check goes by
  // class and not by opcode.
  EXPECT_DEATH(MakeQ7SetDdrAddr(Q7ASetDdrAddr()),
               "a SetDdrAddr of the first chip to copy, not a hardware instruction of opcode 1");
  EXPECT_DEATH(MakeQ7SetDdrAddr(Q7Store()), "opcode 34");
}

TEST(Q7InstDeathTest, AFieldIndexPastTheClassesFields) {
  Q7Conv conv;
  // The valid indices are 0 to 13, so 14 is the first one past the end. The value 0 fits any
  // field, which leaves the index as the only cause of the failure.
  EXPECT_DEATH(conv.SetFieldValue(14, 0), "internal error: Q7Conv has 14 fields, no field 14");
  // With no fields at all, even index 0 must be reported.
  EXPECT_DEATH(Q7ANop().GetFieldValue(0), "internal error: Q7ANop has 0 fields, no field 0");
}

}  // namespace
}  // namespace qxdk::isa
