// The factory of the pass catalogue. It sits above every stage's library, where each class's Run
// and vtable are.
#include "pass/lists/make_pass.h"

#include "common/report.h"

namespace qxdk::pass {
namespace {

template <typename Cls, PassConstructor kConstructor>
std::shared_ptr<Pass> MakeOne(bool flag) {
  if constexpr (kConstructor == PassConstructor::BOOL) {
    return std::make_shared<Cls>(flag);
  } else {
    return std::make_shared<Cls>();
  }
}

}  // namespace

std::shared_ptr<Pass> MakePass(PassId id, bool flag) {
  switch (id) {
#define QXDK_PASS(cls, name, description, owner, constructor, run) \
  case PassId::k##cls:                                             \
    return MakeOne<cls, PassConstructor::constructor>(flag);
#include "pass/passes.def"
    case PassId::kCount:
      break;
  }
  QXDK_INTERNAL_ERROR("invalid pass id ", static_cast<uint32_t>(id));
}

}  // namespace qxdk::pass
