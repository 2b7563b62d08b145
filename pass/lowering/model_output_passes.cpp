// The lowering passes that choose the model's outputs: tensors that nothing reads, the layers
// named for dumping, and the output indices.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "inst/model_io_tensors.h"
#include "inst/movement_insts.h"
#include "pass/pass_manager.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Disjoint sets of tensors holding the same data (the two sides of a reorder or a move), in the
// order they were made, members in the order they joined.
class AliasClasses {
 public:
  // The index of the class holding `t`, or -1.
  int Find(const Tensor* t) const {
    // The match is by pointer, so two tensors with equal names stay distinct. An index returned
    // here holds only until the next merge, which shifts the classes behind the erased one.
    for (size_t i = 0; i < classes_.size(); ++i) {
      if (std::find(classes_[i].begin(), classes_[i].end(), t) != classes_[i].end()) return static_cast<int>(i);
    }
    return -1;
  }

  // Builds the classes transitively: Join(a, b) followed by Join(b, c) yields one class {a, b, c}.
  // Joining two members of the same class changes nothing.
  void Join(Tensor* a, Tensor* b) {
    const int ca = Find(a);
    const int cb = Find(b);
    if (ca < 0 && cb < 0) {
      classes_.push_back({a, b});
    } else if (ca < 0) {
      classes_[static_cast<size_t>(cb)].push_back(a);
    } else if (cb < 0) {
      classes_[static_cast<size_t>(ca)].push_back(b);
    } else if (ca != cb) {
      std::vector<Tensor*>& into = classes_[static_cast<size_t>(ca)];
      into.insert(into.end(), classes_[static_cast<size_t>(cb)].begin(), classes_[static_cast<size_t>(cb)].end());
      // The members were copied out above, so the class at cb can go. With three classes, ca = 2
      // and cb = 0, the merged class ends up at index 1.
      classes_.erase(classes_.begin() + cb);
    }
  }

  // Adds `added` to the class of `member`, making one when `member` has none.
  void AddBeside(Tensor* member, Tensor* added) {
    const int cm = Find(member);
    const int ca = Find(added);
    // Adding a fresh tensor may extend a class but must not fuse two existing ones, which Join
    // would do silently.
    if (cm >= 0 && ca >= 0 && cm != ca) QXDK_INTERNAL_ERROR("in 2 equivalent sets?");
    Join(member, added);
  }

  const std::vector<Tensor*>& Members(int index) const { return classes_[static_cast<size_t>(index)]; }

 private:
  std::vector<std::vector<Tensor*>> classes_;
};

// Follows a single link, so an instruction without a recorded origin counts as its own origin.
const Inst& OriginOf(const Inst& inst) { return inst.original_inst != nullptr ? *inst.original_inst : inst; }

}  // namespace

void PassSetImplicitModelOutput::Run(PassManager& pm) {
  // Reads are gathered over the whole list before any output is judged, so the position of a
  // reader relative to the producer does not matter.
  std::unordered_set<const Tensor*> used;
  for (const auto& inst : pm.insts_) {
    for (const auto& in : inst->inputs) used.insert(in.get());
  }
  // Walked in list order so that the warnings and the marks come in program order.
  std::unordered_set<const Tensor*> seen;
  for (const auto& inst : pm.insts_) {
    for (const auto& out : inst->outputs) {
      // The insertion comes first in the condition, so a tensor listed as output by several
      // instructions is judged once, which avoids a second warning and a second count.
      if (!seen.insert(out.get()).second || used.count(out.get()) != 0) continue;
      const int32_t region = out->attributes->region;
      if (region == kFeatureModelOutput) continue;
      if (region == kFeatureModelInput) {
        QXDK_INTERNAL_ERROR("Tensor ", out->name, " is model input but nobody use it, ",
                            "maybe forget to update feature type when remove some layer, e.g. QuantiInput");
      }
      QXDK_WARN("Nobody uses tensor ", out->name,
                " and it is not a model output. The compiler will mark it as a model output");
      out->SetFeatureType(kFeatureModelOutput);
      ++pm.num_changes_;
    }
  }
}

void PassSetSpecifiedModelOutput::Run(PassManager& pm) {
  const CompilerOptions& options = *pm.compiler_options_;
  // Dumping everything touches normal feature tensors only, leaving model inputs and existing
  // outputs as they are. No names are recorded here, so PassSetOutputIndex numbers these outputs
  // after the explicitly named ones.
  if (options.dump_all_layer_outputs) {
    for (const auto& inst : pm.insts_) {
      for (const auto& out : inst->outputs) {
        if (out->GetTensorType() != kTensorFeature || out->attributes->region != kFeatureNormal) continue;
        out->SetFeatureType(kFeatureModelOutput);
        ++pm.num_changes_;
      }
    }
    return;
  }
  if (options.dump_layer_outputs.empty()) return;

  // A reorder or move only changes how or where data lies, so exporting one tensor of a class is
  // enough. The classes are built once, before the loop below starts changing roles and inserting
  // moves.
  AliasClasses aliases;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != REORDER && inst->GetType() != MOVE_TENSOR) continue;
    if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR();
    aliases.Join(inst->inputs[0].get(), inst->GetOutput());
  }

  for (const std::string& layer : options.dump_layer_outputs) {
    std::vector<const Inst*> matches;
    std::vector<Tensor*> candidates;
    for (const auto& inst : pm.insts_) {
      const Inst& origin = OriginOf(*inst);
      // Several lowered instructions can share one origin. Comparing origin addresses counts that
      // layer once, while two distinct layers with the same name still count as two.
      if (origin.name != layer || std::find(matches.begin(), matches.end(), &origin) != matches.end()) continue;
      matches.push_back(&origin);
      // The outputs come from the origin, not from the lowered instruction that led to it.
      for (const auto& out : origin.outputs) {
        if (out->GetTensorType() == kTensorFeature || out->GetTensorType() == kTensorLiteralFeature) {
          candidates.push_back(out.get());
        }
      }
    }
    if (matches.empty()) {
      QXDK_WARN("No layer is named \"", layer, "\", specified by --dump-layer-output. Ignore.");
      continue;
    }
    if (matches.size() > 1) {
      QXDK_WARN(matches.size(), " layers are named \"", layer,
                "\", specified by --dump-layer-output. All of them are dumped.");
    }

    std::vector<const Tensor*> chosen;
    for (Tensor* candidate : candidates) {
      const int cls = aliases.Find(candidate);
      if (cls < 0) {
        if (candidate->attributes->region != kFeatureModelOutput) chosen.push_back(candidate);
        continue;
      }
      const std::vector<Tensor*>& members = aliases.Members(cls);
      // If one member already leaves the model, its data is available and this candidate needs no
      // further output.
      const bool dumped = std::any_of(members.begin(), members.end(),
                                      [](const Tensor* m) { return m->attributes->region == kFeatureModelOutput; });
      if (dumped) continue;
      // The first member that is not a model input wins, because it can be marked in place. The
      // candidate itself remains the pick only when the whole class consists of model inputs,
      // which leads to the copy below.
      const Tensor* pick = candidate;
      for (const Tensor* m : members) {
        if (m->attributes->region != kFeatureModelInput) {
          pick = m;
          break;
        }
      }
      if (pick->attributes->region == kFeatureModelOutput) {
        QXDK_INTERNAL_ERROR("this function should not return model output");
      }
      chosen.push_back(pick);
    }
    if (chosen.empty()) continue;

    // A new list is filled because moves have to be inserted while pm.insts_ is being walked. It
    // is swapped in per layer name, so the next name searches the updated list.
    std::vector<std::shared_ptr<Inst>> rebuilt;
    rebuilt.reserve(pm.insts_.size());
    for (const auto& inst : pm.insts_) {
      std::vector<std::shared_ptr<Inst>> copies;
      for (const auto& out : inst->outputs) {
        if (std::find(chosen.begin(), chosen.end(), out.get()) == chosen.end()) continue;
        const int32_t region = out->attributes->region;
        if (region == kFeatureModelOutput) QXDK_INTERNAL_ERROR("if already output, this should not be dumped");
        if (region == kFeatureModelInput) {
          // The tensor keeps its model-input role; its copy carries the dumped data out, so that
          // no input index is held by two tensors.
          std::shared_ptr<Tensor> clone = out->Clone();
          clone->DetachFromParent();
          // Registering the copy lets a later layer name from the same class find a member marked
          // as model output and skip it, instead of exporting the data twice.
          aliases.AddBeside(out.get(), clone.get());
          clone->ResetFeatureType();
          clone->SetFeatureType(kFeatureModelOutput);
          auto move = std::make_shared<MoveTensorInst>("copy_" + out->name, out, clone);
          // The move is credited to the same origin as the producer, so looking up that layer's
          // name again does not count it as another layer.
          move->SetOriginalInst(inst->original_inst != nullptr ? inst->original_inst.get() : inst.get());
          copies.push_back(std::move(move));
        } else {
          if (out->GetTensorType() != kTensorFeature) QXDK_INTERNAL_ERROR();
          if (!out->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
          out->SetFeatureType(kFeatureModelOutput);
        }
        // The order of recording matters: PassSetOutputIndex hands out its first indices along
        // this list.
        pm.specified_output_names_.push_back(out->name);
        ++pm.num_changes_;
      }
      rebuilt.push_back(inst);
      // The copies follow their producer directly, so the tensor they read has already been
      // written.
      rebuilt.insert(rebuilt.end(), copies.begin(), copies.end());
    }
    pm.insts_ = std::move(rebuilt);
  }
}

void PassSetOutputIndex::Run(PassManager& pm) {
  const std::vector<Tensor*> outputs = GetModelOutputTensors(pm.insts_);
  if (outputs.empty()) QXDK_INTERNAL_ERROR("there should be at least one model ", "output", ", but ", 0);
  // The first output stands for the whole list: if it has an index, numbering has been done and
  // neither the modes nor the indices are touched again.
  if (outputs[0]->GetOutputIndex() != -1) return;

  std::vector<uint32_t>& modes = pm.compiler_options_->output_native_mode;
  if (modes.empty()) QXDK_INTERNAL_ERROR("output_native_mode should never be empty");
  // Fits the list to one mode per output. With three outputs, {x, y} becomes {x, y, y}; with one
  // output it becomes {x}. The emptiness check above is what makes repeating the last entry
  // possible.
  if (modes.size() > outputs.size()) modes.resize(outputs.size());
  while (modes.size() < outputs.size()) modes.push_back(modes.back());

  auto find = [&](const std::string& name) -> Tensor* {
    for (Tensor* t : outputs) {
      if (t->name == name) return t;
    }
    return nullptr;
  };
  // One counter runs through three groups: dumped tensors, names from the model file, then the
  // remaining outputs in list order. For outputs {z, y, x} with x dumped and y named by the file,
  // x gets 0, y gets 1 and z gets 2.
  int32_t next = 0;
  for (const std::string& name : pm.specified_output_names_) {
    Tensor* t = find(name);
    if (t == nullptr) ReportErrorAndExit("Specified output name \"", name, "\" does not exist!");
    t->SetOutputIndex(next++);
    ++pm.num_changes_;
  }
  for (const std::string& name : pm.model_output_names_) {
    Tensor* t = find(name);
    if (t == nullptr) ReportErrorAndExit("Qxir file specified output name \"", name, "\" does not exist!");
    t->SetOutputIndex(next++);
    ++pm.num_changes_;
  }
  const size_t named = pm.model_output_names_.size();
  if (named < outputs.size()) {
    for (Tensor* t : outputs) {
      // An index of -1 means not numbered yet, so outputs reached by name keep the index they were
      // given.
      if (t->GetOutputIndex() != -1) continue;
      t->SetOutputIndex(next++);
      ++pm.num_changes_;
    }
    if (named > 0) {
      QXDK_WARN("The model has ", outputs.size(), " outputs, but qxir file specified ", named, " output names");
    }
  }
}

}  // namespace qxdk::pass
