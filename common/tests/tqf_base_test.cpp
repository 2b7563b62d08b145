// A plain TQFBase holds its fields and reports every operation as a missing override.
#include "common/tqf_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qxdk {
namespace {

TEST(TQFBaseTest, PlainRecordHoldsItsFields) {
  auto record = std::make_unique<TQFBase>();
  EXPECT_EQ(record->cost, 0u);
  EXPECT_EQ(record->record_id, -1);
  EXPECT_EQ(record->second_cost, 0u);
  record->cost = 1234;                   // a performance estimate's cycle count
  record->name = std::string(100, 'n');  // destroyed with the record
  EXPECT_EQ(record->cost, 1234u);
  record.reset();
}

TEST(TQFBaseDeathTest, EveryBaseOperationIsAMissingOverride) {
  struct Case {
    const char* name;
    std::function<void(TQFBase&)> call;
  };
  const Case kCases[] = {
      {"GetFirstOffset", [](TQFBase& t) { t.GetFirstOffset(); }},
      {"GetSecondAddress", [](TQFBase& t) { t.GetSecondAddress(); }},
      {"GetResourceMap", [](TQFBase& t) { t.GetResourceMap(); }},
      {"GetInstInfo", [](TQFBase& t) { t.GetInstInfo(); }},
      {"IsKindOne", [](TQFBase& t) { t.IsKindOne(); }},
      {"SetFlag4", [](TQFBase& t) { t.SetFlag4(); }},
      {"AddAccess", [](TQFBase& t) { t.AddAccess(1, 2, true, false, true); }},
      {"SetBases", [](TQFBase& t) { t.SetBases(1, 2); }},
  };
  for (const auto& c : kCases) {
    TQFBase record;
    EXPECT_DEATH(c.call(record),
                 "^unreachable code: file=[0-9a-f]{40}:[0-9]+: this function should be implemented in child class\n")
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk
