// Int8 versions of 4-bit tensors: one cast per source, shared by every request.
#include "pass/lowering/cast_to_int8_cached.h"

#include <gtest/gtest.h>

#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using testing::MakeFeature;
using testing::MakeTestInst;
using testing::MakeTestMarch;

// The context holds raw pointers to the march, the reader and `made`, so the fixture must outlive
// each use of the context and must not be moved: `&made` would point at the old place.
struct CastFixture {
  CastFixture() : march(MakeTestMarch(kMarchQ7A)), reader(MakeTestInst(POOLING, "reader", {}, {})) {
    // These values differ from each other, so the tag test can tell a swapped pair from a right
    // one.
    reader->pe_number = 3;
    reader->core_id = 1;
    context.march = march.get();
    context.reference = reader.get();
    context.made = &made;
  }
  std::unique_ptr<MarchConfig> march;
  std::shared_ptr<Inst> reader;
  std::vector<std::shared_ptr<Inst>> made;
  Int8CastContext context;
};

// The second request has to return the very same tensor, not an equal one, and leave `made` at one
// entry; readers of one source then share a single cast.
TEST(CastToInt8CachedTest, RepeatedRequestsShareOneCast) {
  CastFixture f;
  auto source = MakeFeature("x", {1, 2, 2, 8}, ELEMENT_TYPE_INT4);
  std::shared_ptr<Tensor> first = CastToInt8Cached(f.context, source, ELEMENT_TYPE_INT8);
  ASSERT_EQ(f.made.size(), 1u);
  EXPECT_EQ(first->GetElementType(), ELEMENT_TYPE_INT8);
  EXPECT_NE(first, source);
  EXPECT_EQ(f.made[0]->inputs.at(0), source);
  EXPECT_EQ(f.made[0]->outputs.at(0), first);
  EXPECT_EQ(CastToInt8Cached(f.context, source, ELEMENT_TYPE_INT8), first);
  EXPECT_EQ(f.made.size(), 1u) << "a second request adds no cast";
}

// A reference without an origin becomes the origin of the cast itself. One that has an origin
// passes that on, so the cast points at the convolution and not at the reader in between.
TEST(CastToInt8CachedTest, CastsTakeTheReferenceTagsAndOrigin) {
  struct Case {
    const char* name;
    bool reference_has_origin;
  };
  for (const Case& c : {Case{"reference is the origin", false}, Case{"reference's own origin", true}}) {
    CastFixture f;
    auto origin = MakeTestInst(CONV, "conv", {}, {});
    if (c.reference_has_origin) f.reader->SetOriginalInst(origin.get());
    CastToInt8Cached(f.context, MakeFeature("x", {1, 2, 2, 8}, ELEMENT_TYPE_INT4), ELEMENT_TYPE_INT8);
    ASSERT_EQ(f.made.size(), 1u) << c.name;
    EXPECT_EQ(f.made[0]->pe_number, 3) << c.name;
    EXPECT_EQ(f.made[0]->core_id, 1) << c.name;
    EXPECT_EQ(f.made[0]->original_inst.get(), c.reference_has_origin ? origin.get() : f.reader.get()) << c.name;
  }
}

// The maps are keyed by the source tensor's address. An int4 source lands in `int4_casts` and a
// uint4 one in `other_casts`, each absent from the other map.
TEST(CastToInt8CachedTest, Int4AndUint4SourcesKeepSeparateEntries) {
  CastFixture f;
  auto int4 = MakeFeature("a", {1, 2, 2, 8}, ELEMENT_TYPE_INT4);
  auto uint4 = MakeFeature("b", {1, 2, 2, 8}, ELEMENT_TYPE_UINT4);
  auto a = CastToInt8Cached(f.context, int4, ELEMENT_TYPE_INT8);
  auto b = CastToInt8Cached(f.context, uint4, ELEMENT_TYPE_INT8);
  EXPECT_NE(a, b);
  EXPECT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.context.int4_casts.count(int4.get()), 1u);
  EXPECT_EQ(f.context.int4_casts.count(uint4.get()), 0u);
  EXPECT_EQ(f.context.other_casts.count(uint4.get()), 1u);
  EXPECT_EQ(f.context.other_casts.count(int4.get()), 0u);
}

TEST(CastToInt8CachedDeathTest, RefusesOtherTypes) {
  CastFixture f;
  auto int8 = MakeFeature("a", {1, 2, 2, 8}, ELEMENT_TYPE_INT8);
  auto int4 = MakeFeature("b", {1, 2, 2, 8}, ELEMENT_TYPE_INT4);
  // The source is refused here although its type already equals the target: int8 to int8 is no
  // silent pass-through, so callers must check the type first.
  EXPECT_DEATH(CastToInt8Cached(f.context, int8, ELEMENT_TYPE_INT8), "currently only support converting from int4");
  // Here the source is fine and the target is at fault, which gives the other message.
  EXPECT_DEATH(CastToInt8Cached(f.context, int4, ELEMENT_TYPE_INT16), "currently only support converting to int8");
}

}  // namespace
}  // namespace qxdk::pass
