// The runtime's own first-generation encoders against the compiler's instruction classes: the
// same fields at the same bits, and the same word for random in-range values of every kind the
// runtime emits on both chips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "isa/q7/q7_instructions.h"
#include "isa/q7/tests/q7_test_support.h"
#include "runtime/resize/q7_runtime_insts.h"

namespace qxdk::isa {
namespace {

struct KindName {
  uint32_t kind;
  const char* name;
};

constexpr KindName kKinds[] = {
    {kQ7SetDdrAddr, "SetDdrAddr"},
    {kQ7SetFeatureAddr, "SetFeatureAddr"},
    {kQ7SetFeature, "SetFeature"},
    {kQ7SetOutput, "SetOutput"},
    {kQ7SetFetchRoi, "SetFetchRoi"},
    {kQ7Check, "Check"},
    {kQ7Load, "Load"},
    {kQ7LoadPyramid, "LoadPyramid"},
    {kQ7Store, "Store"},
    {kQ7Reorder, "Reorder"},
    {kQ7FetchRoi, "FetchRoi"},
    {kQ7Pooling, "Pooling"},
    {kQ7RoiResize, "RoiResize"},
};

// The runtime's word of `fields`: through the named encoder where the kind has one, through the
// record encoding of the generators for the other kinds with a record, and packed directly for the
// Reorder, which the runtime writes without a record.
uint64_t RuntimeWord(uint32_t kind, bool is_q7a, const std::vector<uint32_t>& fields) {
  if (Q7KindRecordSize(kind) == 0) return Q7PackWord(kind, fields.data(), is_q7a);
  QxrtQ7Record<10> record;
  std::memset(&record, 0, sizeof(record));
  Q7InitRecordFrame(&record.header, kind, is_q7a);
  std::copy(fields.begin(), fields.end(), record.field);
  uint8_t slot[8] = {};
  int32_t status = 0;
  if (kind == kQ7SetDdrAddr || kind == kQ7SetFeatureAddr || kind == kQ7SetFeature || kind == kQ7Check) {
    // The named encoders take the kind's record type; the frame and fields are laid out alike.
    switch (kind) {
      case kQ7SetDdrAddr: {
        qxrt_q7_set_ddr_addr_t r;
        std::memcpy(&r, &record, sizeof(r));
        status = is_q7a ? qxrt_internal_encodeQ7ASetDdrAddr(slot, &r) : qxrt_internal_encodeQ7SetDdrAddr(slot, &r);
        break;
      }
      case kQ7SetFeatureAddr: {
        qxrt_q7_set_feature_addr_t r;
        std::memcpy(&r, &record, sizeof(r));
        status =
            is_q7a ? qxrt_internal_encodeQ7ASetFeatureAddr(slot, &r) : qxrt_internal_encodeQ7SetFeatureAddr(slot, &r);
        break;
      }
      case kQ7SetFeature: {
        qxrt_q7_set_feature_t r;
        std::memcpy(&r, &record, sizeof(r));
        status = is_q7a ? qxrt_internal_encodeQ7ASetFeature(slot, &r) : qxrt_internal_encodeQ7SetFeature(slot, &r);
        break;
      }
      default: {
        qxrt_q7_check_t r;
        std::memcpy(&r, &record, sizeof(r));
        status = is_q7a ? qxrt_internal_encodeQ7ACheck(slot, &r) : qxrt_internal_encodeQ7Check(slot, &r);
        break;
      }
    }
  } else {
    status = Q7EncodeRecord(slot, &record.header, record.field, kind, is_q7a);
  }
  EXPECT_EQ(status, 0);
  uint64_t word = 0;
  std::memcpy(&word, slot, 8);
  return word;
}

TEST(Q7RuntimeAgreementTest, FieldsAndWordsAgree) {
  std::mt19937 random(20261228);
  for (const bool is_q7a : {false, true}) {
    for (const KindName& k : kKinds) {
      const std::string name = std::string(is_q7a ? "Q7A" : "Q7") + k.name;
      const auto inst = q7_test::ClassNamed(name).make();
      ASSERT_EQ(inst->GetOpcode(), Q7KindOpcode(k.kind)) << name;
      const auto fields = inst->GetFields();
      ASSERT_EQ(fields.size(), Q7KindFieldCount(k.kind)) << name;
      std::vector<uint32_t> max(fields.size());
      for (size_t i = 0; i < fields.size(); ++i) {
        const QxrtQ7FieldPlace place = Q7FieldPlace(k.kind, static_cast<uint32_t>(i), is_q7a);
        EXPECT_EQ(place.first_bit, fields[i].first_bit) << name << " field " << i;
        // The Check's RoiResize flag is 2 bits wide in the runtime, 1 bit in the compiler; the
        // words agree on the values both hold.
        if (!(k.kind == kQ7Check && i == kCheckRoiResize)) {
          EXPECT_EQ(place.width, fields[i].width) << name << " field " << i;
        }
        max[i] = std::min(Q7FieldMax(k.kind, static_cast<uint32_t>(i), is_q7a), fields[i].Max());
      }
      for (int round = 0; round < 200; ++round) {
        std::vector<uint32_t> values(fields.size());
        const auto copy = inst->Clone();
        auto* q7 = dynamic_cast<Q7FamilyBInst*>(copy.get());
        for (size_t i = 0; i < fields.size(); ++i) {
          // Every third round puts each field at its largest value, so the top bits are covered.
          values[i] = round % 3 == 0 ? max[i] : static_cast<uint32_t>(random() % (uint64_t{max[i]} + 1));
          q7->SetFieldValue(i, values[i]);
        }
        ASSERT_EQ(RuntimeWord(k.kind, is_q7a, values), q7->EncodeWord()) << name << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk::isa
