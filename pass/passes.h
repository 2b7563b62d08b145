// The pass classes of the catalogue (pass/passes.def) and their PassId enumeration; the factory that
// makes them is in pass/lists/make_pass.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pass/chain_pattern.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// The subsystem that owns a pass's Run.
enum class PassOwner : uint8_t {
  GRAPH,           ///< the graph passes of pass/graph/
  LOWERING_BC,     ///< lowering passes, sets B and C (pass/lowering/)
  LOWERING_D,      ///< lowering passes, set D (pass/lowering/)
  OPTIMIZATION,    ///< optimisation and legalisation passes (pass/legalize/)
  VIEW_TRANSPOSE,  ///< view, transpose and tiling passes (pass/views/)
};

/// What a pass class takes at construction.
enum class PassConstructor : uint8_t {
  NONE,
  BOOL,    ///< one bool: true in the early pass lists, false in the later ones
  TABLES,  ///< builds pattern tables of its own
};

#define QXDK_PASS(cls, name, description, owner, constructor, run) k##cls,
/// One value per row of the catalogue, in row order.
enum class PassId : uint32_t {
#include "pass/passes.def"
  kCount
};

/// Number of rows of the catalogue.
inline constexpr uint32_t kPassCount = static_cast<uint32_t>(PassId::kCount);

/// One row of the catalogue.
struct PassRow {
  const char* class_name;
  const char* name;
  const char* description;
  PassOwner owner;
  PassConstructor constructor;
  bool run_built;  ///< false while the owner's Run is not built
};

/// The row of `id`.
const PassRow& GetPassRow(PassId id);

#define QXDK_PASS_MEMBERS_NONE(cls)
#define QXDK_PASS_MEMBERS_TABLES(cls)                                     \
  cls();                                                                  \
  /** The patterns in trial order. */                                     \
  const std::vector<ChainPattern>& patterns() const { return patterns_; } \
                                                                          \
 private:                                                                 \
  std::vector<ChainPattern> patterns_;
#define QXDK_PASS_MEMBERS_BOOL(cls)        \
  explicit cls(bool flag) : flag_(flag) {} \
  bool flag() const { return flag_; }      \
                                           \
 private:                                  \
  bool flag_;

// Run is declared first, so that it is each class's key function: the class's vtable is emitted
// beside its Run, in the library of the stage that owns the pass, and the catalogue's own library
// (the two texts, the rows) needs no pass library.
#define QXDK_PASS(cls, name, description, owner, constructor, run) \
  class cls : public Pass {                                        \
   public:                                                         \
    void Run(PassManager& pm) override;                            \
    std::string GetName() const override;                          \
    std::string GetDescription() const override;                   \
    QXDK_PASS_MEMBERS_##constructor(cls)                           \
  };
#include "pass/passes.def"

#undef QXDK_PASS_MEMBERS_NONE
#undef QXDK_PASS_MEMBERS_TABLES
#undef QXDK_PASS_MEMBERS_BOOL

}  // namespace qxdk::pass
