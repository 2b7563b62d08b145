// The second generation's assembler: the generator table, the `go` rules, no-operation and return
// words, views and the choice of which Insts get a check.
#include "backend/assembler/v31_assembler.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backend/assembler/v31_ddr_address.h"
#include "backend/assembler/v31_generators.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "march/v31_config.h"

namespace qxdk {

using isa::module_selector_t;
using isa::V31BInst;
using isa::V31BInstList;

namespace {

using Generator = V31BInstList (*)(const V31Config&, const Inst&, const RegisterIndexMap&, V31FilterRecords&);

// Turns one Inst into its finished instruction words. AssembleInst validates the Inst, builds the
// no-operation and return words itself and otherwise looks up a generator by Inst type; this
// adapter gives the generators that need no filter records the signature the table holds. The raw
// words then go through FinishAssembly, which drops nulls, verifies modules and completeness, and
// decides where `go` belongs. The one state kept between calls is the filter records, so filter
// Insts that continue an output must be assembled in order. MakeCheck separately decides which
// Insts get a check to wait for them.
template <V31BInstList (*F)(const V31Config&, const Inst&, const RegisterIndexMap&)>
V31BInstList Stateless(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers,
                       V31FilterRecords&) {
  return F(config, inst, registers);
}

/// The generator of each Inst type, built once.
const std::map<int32_t, Generator>& GetGenerators() {
  // A function-local static is initialized on the first call, once even with several threads.
  // FILTER is entered without the adapter because its generator takes the records. NOP and RETURN
  // have no entry, since AssembleInst handles them before the lookup.
  static const std::map<int32_t, Generator> kGenerators = {
      {CONV, &Stateless<v31::assemble_conv>},
      {POOLING, &Stateless<v31::assemble_pooling>},
      {ROI_RESIZE, &Stateless<v31::assemble_roi_resize>},
      {LOAD, &Stateless<v31::assemble_load>},
      {STORE, &Stateless<v31::assemble_store>},
      {FETCH_ROI, &Stateless<v31::assemble_slice_fill>},
      {CHECK, &Stateless<v31::assemble_check>},
      {REORDER, &Stateless<v31::assemble_reorder>},
      {ELEMENTWISE, &Stateless<v31::assemble_elementwise>},
      {CHANNEL_MAX, &Stateless<v31::assemble_channel_reduce>},
      {CONCAT_SPLIT, &Stateless<v31::assemble_view>},
      {WARPING, &Stateless<v31::assemble_warping>},
      {CHANGE_VIEW, &Stateless<v31::assemble_view>},
      {CHANNELSUM, &Stateless<v31::assemble_channel_reduce>},
      {FILTER, &v31::assemble_filter},
      {SLICE_FILL, &Stateless<v31::assemble_slice_fill>},
      {LUT, &Stateless<v31::assemble_lut>},
      {SET_CONSTANT, &Stateless<v31::assemble_set_constant>},
      {CORRELATION, &Stateless<v31::assemble_correlation>},
      {MIN_MAX, &Stateless<v31::assemble_elementwise>},
      {BUNDLE, &Stateless<v31::assemble_bundle>},
  };
  return kGenerators;
}

// The pointer form of dynamic_cast yields null for another march, which the check can report with
// a message; the reference form would throw std::bad_cast instead.
const V31Config& AsV31Config(const MarchConfig& march) {
  const auto* config = dynamic_cast<const V31Config*>(&march);
  QXDK_CHECK(config != nullptr, "the second-generation assembler needs a second-generation march");
  return *config;
}

/// The units whose words may appear in the list of an Inst of another unit.
bool IsConvolutionFamily(uint32_t module) {
  // CHECK belongs here because a convolution with a lookup table has a wait check in the middle of
  // its list. A bundle mixes CONV_A, CONV_B and CONV_AB words, which FinishAssembly accepts only
  // because the whole list stays inside this family.
  switch (static_cast<module_selector_t>(module)) {
    case module_selector_t::CHECK:
    case module_selector_t::CONV_A:
    case module_selector_t::CONV_B:
    case module_selector_t::APB:
    case module_selector_t::CONV_AB:
      return true;
    default:
      return false;
  }
}

bool IsCheckWord(const V31BInst& word) { return word.GetOpcode() == isa::V31Check::kOpcode; }

}  // namespace

// Looks the type up in two fixed sets, with CONCAT_SPLIT in neither because its view mode decides.
// The sets are independent of the generator table: FOLD gets a check here but has no generator
// entry. A new Inst type therefore needs a place in one of these sets, and a generator as well if
// it is to be assembled directly.
std::shared_ptr<CheckInst> V31Assembler::MakeCheck(const std::shared_ptr<Inst>& inst) const {
  static const std::set<int32_t> kChecked = {
      CONV,
      POOLING,
      ROI_RESIZE,
      LOAD,
      STORE,
      FETCH_ROI,
      REORDER,
      FOLD,
      ELEMENTWISE,
      CHANNEL_MAX,
      ELEMENT_TYPE_CONVERSION,
      WARPING,
      MOVE_TENSOR,
      BROADCAST,
      CHANNELSUM,
      FILTER,
      SLICE_FILL,
      LUT,
      PAD_TENSOR,
      SET_CONSTANT,
      CORRELATION,
      SUM,
      BUNDLE,
  };
  static const std::set<int32_t> kUnchecked = {
      NOP,     CONCAT_YUV,      SPLIT_YUV, CHANGE_VIEW, RESHAPE,        COMPOSITE,
      SHUFFLE, MATRIX_MULTIPLY, TRANSPOSE, CONV3D,      SPACE_TO_BATCH, BATCH_TO_SPACE,
  };
  const int32_t type = inst->GetType();
  // A CONCAT_SPLIT that moves data gets a check; in view mode it yields no words, so there is
  // nothing to wait for and it falls through to the null return.
  const bool checked = kChecked.count(type) != 0 || (type == CONCAT_SPLIT && !inst->GetViewMode());
  if (checked) return MakeInst<CheckInst>(inst->name + "_check", inst);
  if (kUnchecked.count(type) != 0 || type == CONCAT_SPLIT) return nullptr;
  ReportErrorAndExit("Operator should not appear here, ", inst->GetTypeName());
}

// Unlike the NOP branch of AssembleInst, this leaves the wait flags and the other fields unset, so
// the word would not pass the completeness test in FinishAssembly.
std::shared_ptr<BInst> V31Assembler::MakeNop() const {
  auto nop = std::make_shared<isa::V31Check>();
  nop->SetGo(true);
  return nop;
}

std::shared_ptr<BInst> V31Assembler::MakeReturn() const { return std::make_shared<isa::V31Interrupt>(); }

BInstList V31Assembler::AssembleInst(const MarchConfig& march, const CompilerOptions& options,
                                     const RegisterIndexMap& registers, const Inst& inst) const {
  inst.ValidateStrict();
  const V31Config& config = AsV31Config(march);
  const int32_t type = inst.GetType();
  // The tip of the DDR-limit message follows this compile's level.
  v31::MakeDdrLimitMessage(&options);

  V31BInstList raw;
  if (type == NOP) {
    // Each field is written, even to false or 0, because FinishAssembly refuses a word with an
    // unset field. With all wait flags false the check waits for no unit, which makes it a
    // no-operation. `go` is set by hand, as FinishAssembly demands of check words.
    auto nop = std::make_shared<isa::V31Check>();
    nop->SetWaitConvA(false);
    nop->SetWaitEltwise(false);
    nop->SetWaitTransform(false);
    nop->SetWaitDsu(false);
    nop->SetWaitLoad(false);
    nop->SetWaitStore(false);
    nop->SetWaitConvB(false);
    nop->SetExtTnx(false);
    nop->SetState0(false);
    nop->SetState1(false);
    nop->SetCheckCount(0);
    nop->SetGo(true);
    raw.push_back(nop);
  } else if (type == RETURN) {
    auto ret = std::make_shared<isa::V31Interrupt>();
    ret->SetInterruptValue(isa::interrupt_value_t::RETURN);
    ret->SetGo(true);
    raw.push_back(ret);
  } else {
    const auto& generators = GetGenerators();
    const auto it = generators.find(type);
    if (it == generators.end()) QXDK_INTERNAL_ERROR("invalid inst type for assembling: ", inst.GetTypeName());
    // The records are a mutable member, so this const method can still change them: assembling a
    // filter affects how later filters of the same assembler are handled.
    raw = it->second(config, inst, registers, filter_records_);
  }
  return v31::FinishAssembly(config, inst, std::move(raw));
}

BInstList V31Assembler::AssembleInsts(const MarchConfig&, const BInstList& insts, const WorkaroundBuffers&,
                                      const RegisterIndexMap&) const {
  return insts;
}

WorkaroundBuffers V31Assembler::GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const { return {}; }

namespace v31 {

// Works in two passes. The first drops nulls and validates; the second places `go`, which it can
// do only once the nulls are gone and each word's real successor is known.
BInstList FinishAssembly(const V31Config& config, const Inst& inst, V31BInstList raw) {
  const uint32_t inst_module = config.GetTnxModule(inst);
  // The unit of each word, read once: it is a field of the word.
  std::vector<uint32_t> modules(raw.size(), 0);
  // This must be known before any word is judged, because one word outside the family withdraws
  // the allowance for the entire list.
  bool all_convolution_family = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Null entries are normal: assemble_conv leaves them for an absent sumin and for unused
    // sub-kernels.
    if (raw[i] == nullptr) continue;
    modules[i] = raw[i]->GetModuleId();
    all_convolution_family = all_convolution_family && IsConvolutionFamily(modules[i]);
  }
  const bool is_filter = inst.GetType() == FILTER;

  BInstList words;
  words.reserve(raw.size());
  std::vector<uint32_t> word_modules;
  word_modules.reserve(raw.size());
  std::vector<bool> is_check;
  is_check.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    V31BInst* word = raw[i].get();
    if (word == nullptr) continue;
    const bool check = IsCheckWord(*word);
    if (check) {
      // The second pass marks the last word and words that precede a check, so a check followed by
      // an ordinary word would never get its `go` there.
      if (!word->GetGo()) QXDK_INTERNAL_ERROR("must set \"go\" manually");
    } else {
      const uint32_t module = modules[i];
      const bool filter_load = is_filter && module == static_cast<uint32_t>(module_selector_t::LOAD);
      // A word may differ from the Inst's own unit in two cases: the whole list is convolution
      // family, or it is a LOAD word of a filter.
      if (module != inst_module && !all_convolution_family && !filter_load) {
        QXDK_INTERNAL_ERROR("inconsistent module, update V31Config::GetTnxModuleId");
      }
      if (word->GetGo()) QXDK_INTERNAL_ERROR("should not set \"go\" manually");
    }
    if (!word->AllFieldsAreSet()) QXDK_INTERNAL_ERROR("some field is not set, check the assemble_xx function");
    // After the move `word` still points to the same object, now owned by `words`. The three
    // vectors grow together, so one index fits all of them although nulls were skipped.
    words.push_back(std::move(raw[i]));
    word_modules.push_back(modules[i]);
    is_check.push_back(check);
  }

  const auto word_at = [&words](size_t i) { return static_cast<V31BInst*>(words[i].get()); };
  bool has_a = false;
  bool has_b = false;
  bool has_ab = false;
  for (size_t i = 0; i < words.size(); ++i) {
    // The first condition also keeps is_check[i + 1] in bounds. For a convolution with a lookup
    // table (repeat, table pass, check, tensor words, convolution) it marks the table pass at
    // index 1 and the final word.
    if (i + 1 == words.size() || is_check[i + 1]) word_at(i)->SetGo(true);
    const auto module = static_cast<module_selector_t>(word_modules[i]);
    has_a = has_a || module == module_selector_t::CONV_A;
    has_b = has_b || module == module_selector_t::CONV_B;
    has_ab = has_ab || module == module_selector_t::CONV_AB;
    // A march with a single convolution unit cannot run a word for the second unit or for both.
    if ((module == module_selector_t::CONV_B || module == module_selector_t::CONV_AB) &&
        config.conv_config.module_num < 2) {
      QXDK_INTERNAL_ERROR("CONV_B disabled");
    }
  }
  // Work split over both convolution units ends each unit's share with `go`.
  if (has_a && has_b && !has_ab) {
    for (const module_selector_t unit : {module_selector_t::CONV_A, module_selector_t::CONV_B}) {
      // The test precedes the decrement, so the unsigned index runs from size - 1 down to 0
      // without wrapping.
      for (size_t i = words.size(); i-- > 0;) {
        if (word_modules[i] == static_cast<uint32_t>(unit)) {
          word_at(i)->SetGo(true);
          break;
        }
      }
    }
  }
  return words;
}

V31BInstList assemble_view(const V31Config&, const Inst& inst, const RegisterIndexMap&) {
  // The table also sends CONCAT_SPLIT here, so one that is not in view mode ends in the error
  // below.
  if (inst.GetType() == CHANGE_VIEW || inst.GetViewMode()) return {};
  QXDK_INTERNAL_ERROR("must be a ddr layout here");
}

}  // namespace v31
}  // namespace qxdk
