// The catalogue expanded: each class's two texts, the rows, and the Run of each pass whose owner
// has not built it yet.
#include "pass/passes.h"

#include "common/report.h"

namespace qxdk::pass {

#define QXDK_PASS(cls, name, description, owner, constructor, run) \
  std::string cls::GetName() const { return name; }                \
  std::string cls::GetDescription() const { return description; }
#include "pass/passes.def"

#define QXDK_PASS_RUN_BUILT(cls)
#define QXDK_PASS_RUN_PENDING(cls) \
  void cls::Run(PassManager&) { QXDK_NOT_IMPLEMENTED(#cls "::Run"); }
#define QXDK_PASS(cls, name, description, owner, constructor, run) QXDK_PASS_RUN_##run(cls)
#include "pass/passes.def"
#undef QXDK_PASS_RUN_BUILT
#undef QXDK_PASS_RUN_PENDING

namespace {

const PassRow kPassRows[] = {
#define QXDK_PASS(cls, name, description, owner, constructor, run) \
  {#cls, name, description, PassOwner::owner, PassConstructor::constructor, run_built_##run},
#define run_built_BUILT true
#define run_built_PENDING false
#include "pass/passes.def"
#undef run_built_BUILT
#undef run_built_PENDING
};
static_assert(sizeof(kPassRows) / sizeof(kPassRows[0]) == kPassCount);

}  // namespace

const PassRow& GetPassRow(PassId id) { return kPassRows[static_cast<uint32_t>(id)]; }

}  // namespace qxdk::pass
