// The support matrix's models (the one-factor models of each kind, the pair cover, sample and
// two-factor models of each kind and march) and their judgement on a march.
#include "python/tests/support_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "checker/program/model_check.h"
#include "compiler/compile_driver.h"
#include "march/interface/support_rules.h"
#include "python/init_param.h"
#include "python/model.h"
#include "python/model_context.h"
#include "qxir/layer_archive.h"
#include "testsupport/child_process.h"
#include "testsupport/whole_road.h"

namespace qxir_helper::support_matrix {

namespace {

std::size_t AxisIndex(const Kind& kind, const std::string& axis) {
  for (std::size_t i = 0; i < kind.axes.size(); ++i) {
    if (kind.axes[i].name == axis) return i;
  }
  throw std::out_of_range("the kind \"" + kind.name + "\" has no axis \"" + axis + "\"");
}

// A fixed seed per kind, so that a kind's models do not move when another kind changes.
std::uint32_t KindSeed(const Kind& kind, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (const char c : kind.name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

bool Valid(const Kind& kind, const std::vector<std::size_t>& index) {
  return kind.valid == nullptr || kind.valid(Point(kind, index));
}

// A pair of values of two axes, the lower axis first: (axis, value, axis, value).
using Pair = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>;

Pair MakePair(std::size_t i, std::size_t a, std::size_t j, std::size_t b) {
  return i < j ? Pair{i, a, j, b} : Pair{j, b, i, a};
}

// The pairs of off-base values a model holds.
std::vector<Pair> OffBasePairs(const MatrixModel& m) {
  const std::vector<std::size_t> off = m.OffBase();
  std::vector<Pair> pairs;
  for (std::size_t x = 0; x < off.size(); ++x) {
    for (std::size_t y = x + 1; y < off.size(); ++y)
      pairs.push_back(MakePair(off[x], m.index[off[x]], off[y], m.index[off[y]]));
  }
  return pairs;
}

}  // namespace

Point::Point(const Kind& kind, std::vector<std::size_t> index) : kind_(&kind), index_(std::move(index)) {}

const std::string& Point::Str(const std::string& axis) const {
  const std::size_t i = AxisIndex(*kind_, axis);
  return kind_->axes[i].values.at(index_.at(i));
}

int Point::Int(const std::string& axis) const { return std::stoi(Str(axis)); }

bool Point::Has(const std::string& axis) const {
  return std::any_of(kind_->axes.begin(), kind_->axes.end(), [&](const Axis& a) { return a.name == axis; });
}

int Point::H(const std::string& axis) const { return std::stoi(Str(axis)); }

int Point::W(const std::string& axis) const {
  const std::string& value = Str(axis);
  const std::size_t x = value.find('x');
  return std::stoi(x == std::string::npos ? value : value.substr(x + 1));
}

std::vector<std::size_t> BaseIndex(const Kind& kind) {
  std::vector<std::size_t> base;
  for (const Axis& axis : kind.axes) {
    const auto at = std::find(axis.values.begin(), axis.values.end(), axis.base);
    base.push_back(axis.base.empty() || at == axis.values.end() ? 0
                                                                : static_cast<std::size_t>(at - axis.values.begin()));
  }
  return base;
}

std::string MatrixModel::Id() const {
  static const char* const kLetters[] = {"", " o", " p", " r", " t", " b"};
  if (role == Role::kBase) return kind->name + " base";
  return kind->name + kLetters[static_cast<int>(role)] + std::to_string(ordinal);
}

std::vector<std::size_t> MatrixModel::OffBase() const {
  const std::vector<std::size_t> base = BaseIndex(*kind);
  std::vector<std::size_t> off;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] != base[i]) off.push_back(i);
  }
  return off;
}

std::string MatrixModel::DescribeOffBase() const {
  std::string text;
  for (const std::size_t i : OffBase()) {
    text += (text.empty() ? "" : " ") + kind->axes[i].name + "=" + kind->axes[i].values[index[i]];
  }
  return text.empty() ? "base" : text;
}

std::string MatrixModel::Describe() const {
  std::string text;
  for (std::size_t i = 0; i < kind->axes.size(); ++i) {
    text += (text.empty() ? "" : " ") + kind->axes[i].name + "=" + kind->axes[i].values[index[i]];
  }
  return text;
}

std::string MatrixModel::SafeId() const {
  std::string id = Id();
  for (char& c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return id;
}

std::vector<MatrixModel> OneFactorModels(const Kind& kind) {
  const std::vector<std::size_t> base = BaseIndex(kind);
  std::vector<MatrixModel> models;
  if (Valid(kind, base)) models.push_back({&kind, base, Role::kBase, 0, ""});
  std::size_t ordinal = 0;
  std::vector<std::pair<std::size_t, std::size_t>> unformed;
  for (std::size_t i = 0; i < kind.axes.size(); ++i) {
    for (std::size_t v = 0; v < kind.axes[i].values.size(); ++v) {
      if (v == base[i]) continue;
      std::vector<std::size_t> row = base;
      row[i] = v;
      if (Valid(kind, row)) {
        models.push_back({&kind, row, Role::kOneFactor, ++ordinal, "", i});
      } else {
        unformed.emplace_back(i, v);
      }
    }
  }
  // Numbered after the others, so that the others keep their names.
  for (const auto& [i, v] : unformed) {
    bool found = false;
    for (std::size_t k = 0; k < kind.axes.size() && !found; ++k) {
      for (std::size_t w = 0; w < kind.axes[k].values.size() && !found && k != i; ++w) {
        if (w == base[k]) continue;
        std::vector<std::size_t> row = base;
        row[i] = v;
        row[k] = w;
        if (Valid(kind, row)) {
          models.push_back({&kind, row, Role::kOneFactor, ++ordinal, "", i});
          found = true;
        }
      }
    }
  }
  return models;
}

std::vector<MatrixModel> PairCover(const Kind& kind, const std::string& march, const Passing& passing) {
  const std::vector<std::size_t> base = BaseIndex(kind);
  const std::size_t n = kind.axes.size();
  // Per axis, the values other than the base's that passed alone.
  std::vector<std::vector<std::size_t>> off(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t v = 0; v < kind.axes[i].values.size(); ++v) {
      if (v != base[i] && i < passing.size() && v < passing[i].size() && passing[i][v]) off[i].push_back(v);
    }
  }
  std::set<Pair> left;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      for (const std::size_t a : off[i]) {
        for (const std::size_t b : off[j]) left.insert({i, a, j, b});
      }
    }
  }
  std::vector<MatrixModel> models;
  while (!left.empty()) {
    const auto [i, a, j, b] = *left.begin();
    std::vector<std::size_t> row = base;
    row[i] = a;
    row[j] = b;
    if (!Valid(kind, row)) {
      // The kind cannot form this pair on the base.
      left.erase(left.begin());
      continue;
    }
    std::vector<std::size_t> chosen = {i, j};
    // More values away from the base, each for the most pairs not yet met, the first on ties.
    while (chosen.size() < kMaxOffBase) {
      std::size_t best_gain = 0, best_axis = 0, best_value = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) continue;
        for (const std::size_t v : off[k]) {
          std::size_t gain = 0;
          for (const std::size_t m : chosen) gain += left.count(MakePair(k, v, m, row[m]));
          if (gain <= best_gain) continue;
          std::vector<std::size_t> grown = row;
          grown[k] = v;
          if (!Valid(kind, grown)) continue;
          best_gain = gain;
          best_axis = k;
          best_value = v;
        }
      }
      if (best_gain == 0) break;
      row[best_axis] = best_value;
      chosen.push_back(best_axis);
    }
    for (std::size_t x = 0; x < chosen.size(); ++x) {
      for (std::size_t y = x + 1; y < chosen.size(); ++y) {
        left.erase(MakePair(chosen[x], row[chosen[x]], chosen[y], row[chosen[y]]));
      }
    }
    models.push_back({&kind, row, Role::kPair, models.size() + 1, march});
  }
  return models;
}

std::vector<MatrixModel> SampledModels(const Kind& kind, const std::string& march, const Passing& passing,
                                       std::uint32_t seed, std::size_t count, const std::vector<MatrixModel>& taken) {
  std::set<std::vector<std::size_t>> seen;
  for (const MatrixModel& m : taken) seen.insert(m.index);
  const std::vector<std::size_t> base = BaseIndex(kind);
  std::vector<std::vector<std::size_t>> values(kind.axes.size());
  for (std::size_t i = 0; i < kind.axes.size(); ++i) {
    for (std::size_t v = 0; v < kind.axes[i].values.size(); ++v) {
      if (v == base[i] || (i < passing.size() && v < passing[i].size() && passing[i][v])) values[i].push_back(v);
    }
  }
  std::uint32_t march_seed = seed;
  for (const char c : march) march_seed = (march_seed ^ static_cast<unsigned char>(c)) * 16777619u;
  std::mt19937 rng(KindSeed(kind, march_seed));
  std::vector<MatrixModel> models;
  for (std::size_t attempt = 0; attempt < count * 50 && models.size() < count; ++attempt) {
    std::vector<std::size_t> row(kind.axes.size());
    for (std::size_t k = 0; k < row.size(); ++k) {
      row[k] = values[k][std::uniform_int_distribution<std::size_t>(0, values[k].size() - 1)(rng)];
    }
    if (!Valid(kind, row) || !seen.insert(row).second) continue;
    models.push_back({&kind, row, Role::kSample, models.size() + 1, march});
  }
  return models;
}

std::vector<MatrixModel> FirstPhase() {
  std::vector<MatrixModel> all;
  for (const Kind& kind : Kinds()) {
    std::vector<MatrixModel> models = OneFactorModels(kind);
    all.insert(all.end(), models.begin(), models.end());
  }
  return all;
}

namespace {

constexpr std::uint32_t kSampleSeed = 20261230;

// The sample of a kind on a march: a tenth of its cover, at least 1 and at most 4.
std::size_t SampleSize(std::size_t cover) { return std::clamp<std::size_t>(cover / 10, 1, 4); }

}  // namespace

std::vector<const Kind*> KindsOf(const std::vector<Entry>& entries) {
  std::vector<const Kind*> kinds;
  for (const Entry& e : entries) {
    if (std::find(kinds.begin(), kinds.end(), e.model->kind) == kinds.end()) kinds.push_back(e.model->kind);
  }
  return kinds;
}

Passing PassingAlone(const Kind& kind, const std::string& march, const std::vector<Entry>& entries) {
  Passing passing(kind.axes.size());
  for (std::size_t i = 0; i < kind.axes.size(); ++i) passing[i].assign(kind.axes[i].values.size(), false);
  const std::vector<std::size_t> base = BaseIndex(kind);
  for (const Entry& e : entries) {
    if (e.model->kind != &kind || e.march != march || e.judgement.verdict != Verdict::kSupported) continue;
    if (e.model->role == Role::kBase) {
      for (std::size_t i = 0; i < base.size(); ++i) passing[i][base[i]] = true;
    } else if (e.model->role == Role::kOneFactor) {
      passing[e.model->varied][e.model->index[e.model->varied]] = true;
    }
  }
  return passing;
}

std::vector<MatrixModel> NextPhase(int phase, const std::vector<Entry>& entries) {
  // The kinds and marches the entries hold, the kinds in the order they first come, the marches
  // in theirs.
  std::vector<std::pair<const Kind*, std::string>> cells;
  for (const Kind* kind : KindsOf(entries)) {
    for (const std::string& march : Marches()) {
      const bool held = std::any_of(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.model->kind == kind && e.march == march; });
      if (held) cells.emplace_back(kind, march);
    }
  }
  std::vector<MatrixModel> models;
  if (phase == 4) {
    for (std::size_t f = 0; f < BoundaryForms().size(); ++f) {
      const BoundaryForm& form = BoundaryForms()[f];
      for (const std::string& march : form.marches) {
        const bool held = std::any_of(cells.begin(), cells.end(), [&](const auto& cell) {
          return cell.first->name == form.kind && cell.second == march;
        });
        if (!held) continue;
        auto [inside, outside] = BoundaryModels(f);
        inside.march = march;
        outside.march = march;
        models.push_back(inside);
        models.push_back(outside);
      }
    }
    return models;
  }
  for (const auto& [kind, march] : cells) {
    if (phase == 2) {
      const Passing passing = PassingAlone(*kind, march, entries);
      std::vector<MatrixModel> cover = PairCover(*kind, march, passing);
      std::vector<MatrixModel> taken = cover;
      for (const Entry& e : entries) {
        if (e.model->kind == kind) taken.push_back(*e.model);
      }
      const std::vector<MatrixModel> sample =
          SampledModels(*kind, march, passing, kSampleSeed, SampleSize(cover.size()), taken);
      models.insert(models.end(), cover.begin(), cover.end());
      models.insert(models.end(), sample.begin(), sample.end());
    } else if (phase == 3) {
      // The pairs that gave their values on the base alone, then those of the refused cover
      // models that did not, each on the base alone: a pair that worked beside other values can
      // still be refused on the base.
      std::set<Pair> supported;
      for (const Entry& e : entries) {
        if (e.model->kind != kind || e.march != march || e.judgement.verdict != Verdict::kSupported ||
            e.model->OffBase().size() != 2) {
          continue;
        }
        for (const Pair& p : OffBasePairs(*e.model)) supported.insert(p);
      }
      // A refused model of two values off the base already names its pair.
      std::set<Pair> asked;
      for (const Entry& e : entries) {
        if (e.model->kind == kind && e.march == march && e.model->OffBase().size() == 2) {
          for (const Pair& p : OffBasePairs(*e.model)) asked.insert(p);
        }
      }
      std::vector<MatrixModel> two;
      for (const Entry& e : entries) {
        if (e.model->kind != kind || e.march != march || e.model->role != Role::kPair ||
            e.judgement.verdict != Verdict::kRefused || e.model->OffBase().size() <= 2) {
          continue;
        }
        for (const Pair& p : OffBasePairs(*e.model)) {
          if (supported.count(p) != 0 || !asked.insert(p).second || two.size() == kMaxTwoFactor) continue;
          const auto [i, a, j, b] = p;
          MatrixModel m{kind, BaseIndex(*kind), Role::kTwoFactor, two.size() + 1, march};
          m.index[i] = a;
          m.index[j] = b;
          if (Valid(*kind, m.index)) two.push_back(m);
        }
      }
      models.insert(models.end(), two.begin(), two.end());
    }
  }
  return models;
}

namespace {

// An estimate of a model's elements from its axes: the map and the channels (or filters), which
// bounds what the slice runs.
long long Elements(const Point& p) {
  long long e = 1;
  if (p.Has("size")) e = static_cast<long long>(p.H("size")) * p.W("size");
  if (p.Has("channels")) e *= p.Int("channels");
  if (p.Has("filters")) e = std::max(e, e / std::max(1, p.Int("channels")) * p.Int("filters"));
  return e;
}

constexpr long long kSliceElements = 24 * 1024;
constexpr std::size_t kSlicePerKind = 4;

}  // namespace

std::vector<MatrixModel> Slice() {
  std::vector<MatrixModel> slice;
  for (const Kind& kind : Kinds()) {
    std::size_t taken = 0;
    for (const MatrixModel& m : OneFactorModels(kind)) {
      if (taken == kSlicePerKind) break;
      if (Elements(m.point()) > kSliceElements) continue;
      slice.push_back(m);
      ++taken;
    }
  }
  return slice;
}

const std::vector<std::string>& Marches() {
  static const std::vector<std::string> marches = {"velna", "velna2", "doraq", "doraq-e", "doraq-k317-03"};
  return marches;
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSupported:
      return "supported";
    case Verdict::kRefused:
      return "refused";
    case Verdict::kFinding:
      return "finding";
    case Verdict::kNotBuilt:
      return "not built";
  }
  return "?";
}

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `text` holds `word` with no letter, digit or '_' on either side.
bool HoldsWord(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !IsWordChar(text[at - 1]);
    const bool right = at + word.size() >= text.size() || !IsWordChar(text[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Whether a refusal says more than that the layer is refused: some words are left once the
// refusal's lead and the layer names are taken out.
bool GivesReason(std::string message, const std::vector<std::string>& layer_names) {
  for (const char* lead : {"unsupported model", "Layer", "layer"}) {
    for (std::size_t at = message.find(lead); at != std::string::npos; at = message.find(lead)) {
      message.erase(at, std::string(lead).size());
    }
  }
  for (const std::string& name : layer_names) {
    for (std::size_t at = message.find(name); !name.empty() && at != std::string::npos; at = message.find(name)) {
      message.erase(at, name.size());
    }
  }
  return std::count_if(message.begin(), message.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }) >= 8;
}

// Refusals whose text is the system's own and names the layer's kind instead of the layer: the one
// scale-quantised convolution velna refuses.
const char* const kRefusalsOfTheirOwnWords[] = {"Do not support SAlphaPlusConvolution"};

// Whether a compile that ended in an error stopped on a form it finds only once it is under way (a
// part placed by the layouts it chose): its message is a support rule's refusal, in a compile
// error's words.
bool RefusedByRuleDuringCompile(const qxdk::whole_road::Result& r) {
  if (r.outcome != qxdk::whole_road::Outcome::kCompileError) return false;
  const std::string message = RefusalMessage(r.report);
  return message.rfind("ERROR: ", 0) == 0 && qxdk::RuleOfRefusal(message) != nullptr;
}

// Whether `message` names one of `names` as a word.
bool NamesOneOf(const std::string& message, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return HoldsWord(message, name); });
}

// The level's name in a finding.
const char* const kLevelNames[] = {"-O0", "-O3"};

}  // namespace

std::optional<Judgement> RefusalAtFault(const std::string& message, const std::vector<std::string>& layer_names,
                                        const std::vector<std::string>& input_names, const std::string& report) {
  const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(message);
  const bool names_input = rule != nullptr && qxdk::RuleAppliesToModelInputs(*rule) && NamesOneOf(message, input_names);
  const bool names_layer = names_input || NamesOneOf(message, layer_names) ||
                           std::find(std::begin(kRefusalsOfTheirOwnWords), std::end(kRefusalsOfTheirOwnWords),
                                     message) != std::end(kRefusalsOfTheirOwnWords);
  if (!names_layer) {
    return Judgement{Verdict::kFinding, "a refusal that names no layer: \"" + message + "\"\n" + report};
  }
  if (!GivesReason(message, layer_names)) {
    return Judgement{Verdict::kFinding, "a refusal that gives no reason: \"" + message + "\"\n" + report};
  }
  return std::nullopt;
}

std::optional<long long> ApproximationError(const std::string& warning) {
  if (warning.rfind("WARNING: layer \"", 0) != 0 || warning.find(" is not exact on ") == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t at = warning.rfind(" at most ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t digits = at + std::strlen(" at most ");
  std::size_t end = digits;
  while (end < warning.size() && warning[end] >= '0' && warning[end] <= '9') ++end;
  if (end == digits || warning.compare(end, std::strlen(" output unit"), " output unit") != 0) return std::nullopt;
  return std::stoll(warning.substr(digits, end - digits));
}

std::string RefusalMessage(const std::string& compile_text) {
  std::istringstream lines(compile_text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  for (const std::string& line : all) {
    const std::size_t at = line.find("unsupported model");
    if (at != std::string::npos) return Trimmed(line.substr(at));
  }
  // The model check's findings: "Layer <name>" and its indented lines.
  std::string message;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (all[k].rfind("Layer ", 0) != 0) continue;
    std::string findings;
    for (std::size_t m = k + 1; m < all.size() && !all[m].empty() && (all[m][0] == '\t' || all[m][0] == ' '); ++m) {
      findings += (findings.empty() ? "" : "; ") + Trimmed(all[m]);
    }
    message += (message.empty() ? "" : " | ") + Trimmed(all[k]) + (findings.empty() ? "" : ": " + findings);
  }
  if (!message.empty()) return message;
  // The model check's findings of the model as a whole: the lines under its heading.
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (Trimmed(all[k]) != "Network Architecture Error:") continue;
    for (std::size_t m = k + 1; m < all.size(); ++m) {
      const std::string t = Trimmed(all[m]);
      if (t.empty() || t.rfind("INFO:", 0) == 0 || t.rfind("WARNING:", 0) == 0 || t.rfind("ERROR:", 0) == 0) break;
      message += (message.empty() ? "" : "; ") + t;
    }
  }
  if (!message.empty()) return message;
  // A legality pass's findings, or the last line the compile printed.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string t = Trimmed(*it);
    if (!t.empty() && t.rfind("compile (", 0) != 0) return t;
  }
  return "";
}

// Builds `model` for `march` through the module in a child process and writes it to `path`; the
// judgement when the module does not build it. The child's random engines are restarted: what it
// inherits depends on what the parent drew before.
std::optional<Judgement> BuildModelFile(const MatrixModel& model, const std::string& march, const std::string& path) {
  const Kind& kind = *model.kind;
  const Point point = model.point();
  const qxdk::ChildResult built = qxdk::RunInChild(
      [&] {
        RestartRandomEngines();
        CleanUpContext();
        SetSQuantiScope(kind.scaled);
        Model m(kind.build(point));
        if (kind.init_param) m.InitParam(march, "rand");
        if (kind.after_fill != nullptr) kind.after_fill(point);
        m.SerializeToFile(path);
      },
      120);
  if (built.exit_code != 0) return Judgement{Verdict::kNotBuilt, Trimmed(built.output)};
  return std::nullopt;
}

namespace {

// qxdk-cc runs the model check on second-generation models only; the matrix runs the first
// generation's itself, as a user who checks a model before compiling it meets it.
bool ModelCheckRunsApart(const std::string& march) { return march == "velna" || march == "velna2"; }

// The first generation's model check of the model in `path`, as qxdk-model-check gives it, without
// the compile that follows it there (the matrix compiles through qxdk-cc): nothing when it passes,
// kRefused with its message, kFinding for any other end.
std::optional<Judgement> FirstGenerationModelCheck(const std::string& path, const std::string& march) {
  const qxdk::ChildResult checked = qxdk::RunMainInChild(
      [](int argc, char** argv) {
        const qxdk::CompileStep no_compile = [](const qxdk::CompilerOptions&, const qxdk::ModelCheckInsts&,
                                                const std::vector<std::string>&) { return 0; };
        return qxdk::ModelCheckMain(argc, argv, no_compile);
      },
      {"qxdk-model-check", "-f", "qxir", "-m", path, "--march", march}, 120);
  if (checked.signal == 0 && checked.exit_code == 0) return std::nullopt;
  const std::string message = RefusalMessage(checked.output);
  // A failed check ends with 1, or 255 when its march-independent stage failed.
  if (checked.signal == 0 && (checked.exit_code == 1 || checked.exit_code == 255) && !message.empty()) {
    return Judgement{Verdict::kRefused, message};
  }
  return Judgement{Verdict::kFinding, "the model check ended with status " + std::to_string(checked.exit_code) +
                                          ", signal " + std::to_string(checked.signal) + ":\n" + checked.output};
}

// The tensor named `name` that some layer of `layers` reads (the model input a kind gives values
// of), or null.
std::shared_ptr<qxdk::qxir::Tensor> ReadTensorNamed(const std::vector<std::shared_ptr<qxdk::qxir::Layer>>& layers,
                                                    const std::string& name) {
  for (const auto& layer : layers) {
    for (const auto& t : layer->input_tensors) {
      if (t != nullptr && t->name == name) return t;
    }
  }
  return nullptr;
}

// The names of the tensors without values that layers of `layers` read and none writes: the
// model's inputs.
std::vector<std::string> ModelInputNames(const std::vector<std::shared_ptr<qxdk::qxir::Layer>>& layers) {
  std::set<std::string> written;
  for (const auto& layer : layers) {
    for (const auto& t : layer->output_tensors) {
      if (t != nullptr) written.insert(t->name);
    }
  }
  std::vector<std::string> names;
  for (const auto& layer : layers) {
    for (const auto& t : layer->input_tensors) {
      if (t == nullptr || !t->data.empty() || written.count(t->name) != 0) continue;
      if (std::find(names.begin(), names.end(), t->name) == names.end()) names.push_back(t->name);
    }
  }
  return names;
}

}  // namespace

Judgement Judge(const MatrixModel& model, const std::string& march, const std::string& dir) {
  const Point point = model.point();
  const std::string path = dir + "/" + model.SafeId() + "_" + march + ".qxir";
  if (std::optional<Judgement> failed = BuildModelFile(model, march, path)) return *failed;
  qxdk::whole_road::LayerList layers;
  qxdk::qxir::LoadQxirModelFile(path, layers);
  std::vector<std::string> layer_names;
  for (const auto& layer : layers) layer_names.push_back(layer->name);
  const std::vector<std::string> input_names = ModelInputNames(layers);

  qxdk::whole_road::Road road(model.SafeId(), layers, march);
  road.options = {"-j", "1"};
  if (model.kind->given != nullptr) {
    for (const auto& [name, ints] : model.kind->given(point)) {
      const std::shared_ptr<qxdk::qxir::Tensor> input = ReadTensorNamed(layers, name);
      if (input != nullptr) {
        // Little-endian elements of the input's own width, as the host holds them.
        qxdk::qxir::Tensor values = *input;
        const std::size_t bytes = input->element_type == qxdk::qxir::Tensor::INT16 ? 2 : 1;
        values.data.assign(ints.size() * bytes, 0);
        for (std::size_t i = 0; i < ints.size(); ++i) {
          const auto v = static_cast<std::uint16_t>(ints[i]);
          for (std::size_t b = 0; b < bytes; ++b) values.data[i * bytes + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
        road.inputs.insert_or_assign(name, std::move(values));
      }
    }
  }
  const std::vector<qxdk::whole_road::Result> results =
      qxdk::whole_road::RunRoadAtLevels(road, {{"-O0"}, {"-O3"}}, dir);

  using qxdk::whole_road::Outcome;
  std::string refusal;
  int refused = 0;
  std::vector<std::string> approximations;
  for (std::size_t level = 0; level < results.size(); ++level) {
    const qxdk::whole_road::Result& r = results[level];
    for (const std::string& warning : r.warnings) {
      if (ApproximationError(warning).has_value() &&
          std::find(approximations.begin(), approximations.end(), warning) == approximations.end()) {
        approximations.push_back(warning);
      }
    }
    if (r.outcome == Outcome::kSame) continue;
    if (r.outcome != Outcome::kUnsupported && !RefusedByRuleDuringCompile(r)) {
      std::ostringstream text;
      text << "at " << kLevelNames[level] << ": " << r.outcome;
      // The page shows a finding's first line: a compile stopped at the road's limit says so there.
      const std::size_t limit = r.report.find(", past the time limit of ");
      if (r.outcome == Outcome::kCompileError && limit != std::string::npos) {
        text << r.report.substr(limit, r.report.find('\n', limit) - limit);
      }
      text << "\n" << r.report;
      return {Verdict::kFinding, text.str()};
    }
    ++refused;
    const std::string message = RefusalMessage(r.report);
    if (refusal.empty()) refusal = message;
    if (std::optional<Judgement> fault = RefusalAtFault(message, layer_names, input_names, r.report)) {
      fault->text = std::string("at ") + kLevelNames[level] + ": " + fault->text;
      return *fault;
    }
  }
  if (refused == 0 && ModelCheckRunsApart(march)) {
    // A form both refuse keeps the compile's words; one the compile takes may still be refused by
    // the model check.
    if (std::optional<Judgement> checked = FirstGenerationModelCheck(path, march)) {
      if (checked->verdict != Verdict::kRefused) return *checked;
      if (std::optional<Judgement> fault = RefusalAtFault(checked->text, layer_names, input_names, checked->text)) {
        fault->text = "in the model check: " + fault->text;
        return *fault;
      }
      return *checked;
    }
  }
  if (refused == 0) return {Verdict::kSupported, "", approximations};
  if (refused != static_cast<int>(results.size())) {
    return {Verdict::kFinding, "refused at one level and compiled at the other: " + refusal};
  }
  return {Verdict::kRefused, refusal};
}

namespace {

const Names kSecondGenerationMarches = {"doraq", "doraq-e", "doraq-k317-03"};
const Names kFirstGenerationMarches = {"velna", "velna2"};
// One march of each generation, for the checks that every march shares.
const Names kOneOfEachGeneration = {"velna", "doraq"};

}  // namespace

const std::vector<BoundaryForm>& BoundaryForms() {
  static const std::vector<BoundaryForm> forms = {
      {"FirstGenerationKernelAbove7", "convolution", {{"pad", "0"}}, "kernel", "7", "8", {"velna", "velna2"}},
      {"FirstGenerationSuminStrideAbove2", "convolution", {{"sumin", "int8"}}, "stride", "2", "3", {"velna"}},
      // At the result right shift of 9 that the builder gives, 512 positions keep a multiplier of 1.
      {"GlobalAverageZeroMultiplier", "global average pooling", {}, "size", "22x22", "23x23", Marches()},
      {"Velna2ScaledMeanKernel", "scaled mean", {}, "size", "7x9", "8x9", {"velna2"}},
      // An int8 output holds the indices 0 to 127.
      {"ChannelMaxIndexRange", "channel max", {{"keep_index", "yes"}}, "channels", "128", "129", Marches()},
      // A second operand of more columns than this is transposed by a product with a unit matrix,
      // which the first generation runs on at most 2048 channels.
      {"MatrixTransposeChannels", "matrix multiplication", {}, "cols", "2048", "2049", {"velna"}},
      // Each output of a fully connected layer sums a row of its inputs as the input channels of a
      // 1x1 convolution.
      {"FirstGenerationMatrixInnerSize", "fully connected", {}, "inner", "2048", "2049", {"velna", "velna2"}},
      // Eight output channels from 32 input ones, nine from 36.
      {"FirstGenerationReshapeBlockChannels",
       "reshape",
       {{"mode", "reorder_upscale_consecutive"}},
       "channels",
       "32",
       "36",
       {"velna"}},
      {"FirstGenerationShuffleChannels", "channel shuffle", {{"size", "2x2"}}, "channels", "2048", "2049", {"velna"}},
      // Three parts of 680 or 682 channels, short of a whole block of velna2's layout of the whole:
      // each part but the last is placed at the next multiple of its own layout's 4 channels, so the
      // last ends at 2040 or 2050.
      {"FirstGenerationConcatChannels",
       "concatenation",
       {{"inputs", "3"}, {"size", "2x2"}},
       "channels",
       "680",
       "682",
       {"velna2"}},
      // Two parts of 1023 or 1025 channels, which start the second inside a block: the model input
      // is moved onto blocks by a 1x1 convolution of 2046 or 2050 input channels.
      {"FirstGenerationSplitChannels",
       "split",
       {{"axis", "C"}, {"size", "2x2"}},
       "channels",
       "2046",
       "2050",
       {"velna", "velna2"}},
      {"ConvWideSuminStride",
       "convolution",
       {{"sumin", "int32 at the product's shift"}},
       "stride",
       "2",
       "3",
       kSecondGenerationMarches},
      // A dilation of 3 that a stride of 2 does not divide has no phases: the 3 x 3 kernel runs spread
      // to 7 x 7, 49 weights of each of 668 or 669 input channels (32732 or 32781).
      {"FirstGenerationDilatedFilterWeights",
       "convolution",
       {{"dilation", "3"}, {"stride", "2"}},
       "channels",
       "668",
       "669",
       {"velna", "velna2"}},
      // 7 x 7 kernels over 668 or 669 input channels, within the 2048 of a group.
      {"FirstGenerationFilterWeights", "convolution", {{"kernel", "7"}}, "channels", "668", "669", {"velna", "velna2"}},
      // The scale form keeps the input operand's factor as it is given; the sum-in left shift and the
      // accumulator shift are then not moved onto the weight.
      {"FirstGenerationOperandFactor", "scaled addition", {}, "input_factor", "scale 127", "scale 128", {"velna2"}},
      {"FirstGenerationSuminLeftShift",
       "scaled addition",
       {{"input_factor", "scale"}},
       "sumin_left_shift",
       "15",
       "16",
       {"velna2"}},
      {"FirstGenerationAccumulatorShift",
       "scaled addition",
       {{"input_factor", "scale"}},
       "shifts",
       "accumulator shift 31",
       "accumulator shift 32",
       {"velna2"}},
      {"FirstGenerationSuminScale",
       "scaled addition",
       {{"input_factor", "scale"}},
       "shifts",
       "sum-in scale 32767",
       "sum-in scale 32768",
       {"velna2"}},
      // From the input's shift 4 to an output shift of -27 or -28: a left shift by 31 or 32 bits.
      {"SecondGenerationElementwiseShiftAmount", "shift", {}, "out_shift", "-27", "-28", kSecondGenerationMarches},
      // 32 channels of 14 x 14 positions read as 6272 channels of one; 33 channels are no multiple of 32.
      {"FirstGenerationReshapeRegroup", "reshape", {{"mode", "flatten"}}, "channels", "32", "33", {"velna", "velna2"}},
      // The interleaved space to depth runs as a space to depth and a permuting convolution; the
      // first generation has no reshape between windows and batches.
      {"FirstGenerationReshapeWindows",
       "reshape",
       {},
       "mode",
       "stack_neighbor_interleaved",
       "window_partition",
       {"velna", "velna2"}},
      {"FirstGenerationInt32GlobalAverageAbove7",
       "scaled global average pooling",
       {{"out_type", "int32"}},
       "size",
       "7x7",
       "7x8",
       {"velna2"}},
      // With the fill's shifts a rounding average over more than 56 columns is not exact on velna2.
      {"Velna2RoundingScaledGlobalAverage",
       "scaled global average pooling",
       {{"rounding", "yes"}},
       "size",
       "56x56",
       "57x57",
       {"velna2"}},
      {"FirstGenerationConvPostProcessField",
       "rescale",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       {"velna2"}},
      {"RescaleScaleInt16", "rescale", {}, "shifts", "output scale 32767", "output scale 32768", {"velna"}},
      // The second generation's model check refuses these scales and shifts in its own words first.
      {"PoolingOutputScaleRange",
       "scaled average pooling",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       {"velna2"}},
      {"PoolingOutputShiftRange",
       "scaled average pooling",
       {},
       "shifts",
       "output shift 31",
       "output shift 32",
       {"velna2"}},
      // The second generation's model check, in its own words: the requantisation ranges, and the
      // pooling units' output shift field below them.
      {"SecondGenerationOutputScaleRange",
       "scaled average pooling",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       kSecondGenerationMarches},
      {"SecondGenerationOutputScaleRange",
       "rescale",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       kSecondGenerationMarches},
      {"SecondGenerationOutputShiftRange",
       "rescale",
       {},
       "shifts",
       "output shift 31",
       "output shift 32",
       kSecondGenerationMarches},
      {"SecondGenerationOutputShiftRange",
       "scaled mean",
       {},
       "shifts",
       "output shift 31",
       "output shift 32",
       kSecondGenerationMarches},
      {"SecondGenerationSuminScaleRange",
       "scaled addition",
       {},
       "shifts",
       "sum-in scale 32767",
       "sum-in scale 32768",
       kSecondGenerationMarches},
      // The model check refuses these output scales in the words of SecondGenerationOutputScaleRange,
      // which the refused layer's kind tells apart: an elementwise operation's multiplier is int16,
      // a sum's and a correlation's the model check's 0 to 32767.
      {"SecondGenerationElementwiseScaleInt16",
       "scaled addition",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       kSecondGenerationMarches},
      {"SecondGenerationSumScaleInt16",
       "scaled sum",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       kSecondGenerationMarches},
      {"CorrelationOutputScale",
       "correlation",
       {},
       "shifts",
       "output scale 32767",
       "output scale 32768",
       kSecondGenerationMarches},
      // A reduction along C of 8192 or 8193 channels of a 2 x 2 map.
      {"SecondGenerationReduceExtent",
       "reduce max and min",
       {{"axis", "C"}, {"size", "2x2"}},
       "channels",
       "8192",
       "8193",
       kSecondGenerationMarches},
      // The products of a scale-quantised correlation are shifted right by at most 24 bits.
      {"SecondGenerationCorrelationInterShift",
       "correlation",
       {},
       "shifts",
       "inter shift 24",
       "inter shift 25",
       kSecondGenerationMarches},
      {"SecondGenerationPoolingUnitOutputShift",
       "scaled average pooling",
       {},
       "shifts",
       "output shift 24",
       "output shift 25",
       kSecondGenerationMarches},
      {"SecondGenerationPoolingUnitOutputShift",
       "scaled global average pooling",
       {},
       "shifts",
       "output shift 24",
       "output shift 25",
       kSecondGenerationMarches},
      // 16 x 32 positions at a sum shift of 1 hold -128 x 512 / 2 = -32768 in 16 bits; 19 x 27 hold
      // -128 x 513 / 2, one step below. The result shift of 10 keeps the multiplier of either above 0.
      {"SecondGenerationGlobalAverageSumBits",
       "global average pooling",
       {{"sum_shift", "1"}, {"result_shift", "10"}},
       "size",
       "16x32",
       "19x27",
       kSecondGenerationMarches},
      // At the result right shift of 15 the multiplier of the largest maps stays above 0. Fetched in
      // rows of whole groups of 8 columns, 64 x 128 or 128 x 128 positions fill the 8 positions for
      // each of velna's 1024 or velna2's 2048 rows of a slice; one row more overflows them.
      {"FirstGenerationGlobalAverageWindow",
       "global average pooling",
       {{"result_shift", "15"}},
       "size",
       "64x128",
       "65x128",
       {"velna"}},
      {"FirstGenerationGlobalAverageWindow",
       "global average pooling",
       {{"result_shift", "15"}},
       "size",
       "128x128",
       "129x128",
       {"velna2"}},
      // Over at most 7 x 7 the averaging depthwise convolution writes the real values of a float32
      // output, above it the fully connected form int8 results alone; over 7 x 7 it writes no uint16
      // results.
      {"FirstGenerationWideGlobalAverageOutput",
       "global average pooling",
       {{"out_type", "float32"}},
       "size",
       "7x7",
       "7x8",
       {"velna", "velna2"}},
      {"FirstGenerationGlobalAverageOutputType",
       "global average pooling",
       {{"size", "7x7"}},
       "out_type",
       "float32",
       "uint16",
       {"velna", "velna2"}},
      // A mean over 7 rows runs with a kernel of 7 entries; past 7 a count runs folded into a kernel's
      // rows (8 into 2 x 4, 9 into 3 x 3, 10 into 2 x 5), and 11, the least that folds into none, is
      // refused.
      {"FirstGenerationMeanKernel", "mean", {}, "size", "7x9", "11x9", {"velna", "velna2"}},
      // The mean over H of int8 or of int32 elements: the convolutions the first generation
      // computes it with read 8-bit features.
      {"FirstGenerationMeanInt32", "mean", {}, "type", "int8", "int32", kFirstGenerationMarches},
      // The map's one fetch reads rows of at most 511 groups of 8 columns (of 3 channels: past 4
      // channels the reordered rows are whole groups of 16 columns, which bounds them sooner).
      {"FirstGenerationGlobalAverageRowWidth",
       "global average pooling",
       {{"result_shift", "15"}, {"channels", "3"}},
       "size",
       "1x4088",
       "1x4089",
       {"velna", "velna2"}},
      // The base's 16 channels are moved 4 at a time from rows of whole groups of 16 columns, a
      // step of at most 511 groups of 8 apart: 4080 columns hold 510, 4081 take 512.
      {"FirstGenerationGlobalAverageChannelRowWidth",
       "global average pooling",
       {{"result_shift", "15"}},
       "size",
       "1x4080",
       "1x4081",
       {"velna", "velna2"}},
      // Precision 14 splits each weight into two bytes, 64 x hi + lo: 8191 is 127 x 64 + 63, 8192
      // needs a high byte of 128.
      {"LinearPolynomialWeightBits",
       "linear polynomial",
       {{"precision", "14"}},
       "weight",
       "peak 8191",
       "peak 8192",
       kOneOfEachGeneration},
      // The exponent table rises to 255 or 256; with -1 beside them its values above 127 are no
      // longer uint8 values, and 127 or 128 tells int8 from neither.
      {"SoftmaxExpTableRange", "softmax", {}, "table", "to 255", "to 256", {"velna", "velna2"}},
      {"SoftmaxExpTableType", "softmax", {}, "table", "-1 to 127", "-1 to 128", {"velna", "velna2"}},
      // The first generation's exponent table holds one entry per distance 0 to 255 below the
      // maximum.
      {"FirstGenerationSoftmaxExpTableSize", "softmax", {}, "table", "256 entries", "257 entries", {"velna", "velna2"}},
      // The fit's tables are fixed: 255 boundaries between 256 outputs, one march of each generation
      // (the compile's conversion is common to all five).
      {"StepwiseFitBoundaries",
       "stepwise fit",
       {},
       "spread",
       "3 over 255 boundaries",
       "3 over 256 boundaries",
       kOneOfEachGeneration},
      {"StepwiseFitTableLength",
       "stepwise fit",
       {},
       "outputs",
       "scattered of 256",
       "scattered of 257",
       kOneOfEachGeneration},
      // The detection post-process's ranges, one march of each generation: the check is common to
      // all five. Only the second generation takes a class's threshold of its own.
      {"DppBoxFilterThreshold",
       "detection post-process",
       {},
       "box_filter_threshold",
       "127",
       "128",
       kOneOfEachGeneration},
      {"DppClassThreshold", "detection post-process", {}, "class_threshold", "127", "128", {"doraq"}},
      {"DppNmsMargin", "detection post-process", {}, "nms_margin", "255", "256", kOneOfEachGeneration},
      {"DppNmsThreshold", "detection post-process", {}, "nms_threshold", "255", "256", kOneOfEachGeneration},
      {"DppScoreShift", "detection post-process", {}, "score_shift", "7", "8", kOneOfEachGeneration},
      {"DppExpShift", "detection post-process", {}, "exp_shift", "15", "16", kOneOfEachGeneration},
      {"DppSeed", "detection post-process", {}, "seed", "65535", "65536", kOneOfEachGeneration},
      // The first generation warps nothing; the second's layer check refuses a stride of 3 in its
      // own words, before the compile's own check, by the same rule.
      {"WarpingStride", "warping", {}, "stride", "2", "3", {"doraq"}},
      {"WarpingFieldShift", "warping", {}, "field_shift", "8", "9", {"doraq"}},
      // One pooling pass doubles the output's width: 1024 columns pool from a grid of 2048, the
      // widest the first generation's box preparation takes; 1025 from 2050.
      {"FirstGenerationRoiAlignGridWidth", "roi align", {}, "out", "2x1024", "2x1025", {"velna", "velna2"}},
      // The box preparation holds a step of step_shift fraction bits in 32 bits.
      {"FirstGenerationFpnResizeStepShift",
       "roi align",
       {{"form", "fpn resize"}},
       "step_shift",
       "16",
       "17",
       {"velna", "velna2"}},
      // The first generation calibrates the steps it computes from the region at 16 fraction bits,
      // finer than the region's 15; at 16 on both axes, no finer.
      {"FirstGenerationCalibratedRoiResizeSteps",
       "roi resize",
       {{"calibration", "blocks of 16"}},
       "precision",
       "15",
       "16",
       {"velna", "velna2"}},
      // Each calibrated block starts on a whole block of 16 columns of the output's layout: blocks of
      // 16 over 20 columns start at 0 and 16, blocks of 17 at 17.
      {"FirstGenerationCalibrationBlockColumns",
       "roi resize",
       {},
       "calibration",
       "blocks of 16",
       "blocks of 17",
       {"velna", "velna2"}},
      // A resize's positions in the second generation's resizer hold 16 fraction bits.
      {"SecondGenerationRoiResizePrecision", "roi resize", {}, "precision", "16", "17", kSecondGenerationMarches},
      // The native form reads one pixel an element; an image of 2 or 3 channels is refused first by
      // OpticalPyramidChannels, which takes 1 or 4.
      {"NativePyramidChannels",
       "optical pyramid",
       {},
       "form",
       "native of 1 channels",
       "native of 4 channels",
       kSecondGenerationMarches},
      // Each of a deformable warping's motion-vector pairs writes its copy of the image's channels
      // with an instruction of its own, in whole blocks of 8.
      {"DeformableWarpingChannels",
       "warping",
       {{"mode", "dconv of 2 pairs"}},
       "channels",
       "8",
       "9",
       kSecondGenerationMarches},
      // The mirrored border of a folded pyramid is built from blocks of 8 groups of four pixels: 16
      // groups halve to a second level of 8, whose gradients the pyramid takes; 12 halve to 6.
      {"FoldedPyramidMirroredNarrowLevel",
       "optical pyramid",
       {{"form", "folded"}, {"border", "mirrored"}, {"outputs", "last"}},
       "size",
       "7x16",
       "7x12",
       {"velna", "velna2"}},
      // The value alone is folded in blocks of 32 columns, one for each 32 columns of every row, which
      // the rows of a slice hold: 1024 rows of 32 columns fill velna's 1024, 2048 velna2's 2048.
      {"FirstGenerationValueOnlyChannelMaxMap", "channel max", {}, "size", "1024x32", "1025x32", {"velna"}},
      {"FirstGenerationValueOnlyChannelMaxMap", "channel max", {}, "size", "2048x32", "2049x32", {"velna2"}},
      // The module draws a constant operand of one matrix; the outside form's constant of 2 along H
      // is given to the layer IR after it.
      {"GemmLiteralTransposeBatch",
       "matrix multiplication",
       {},
       "second",
       "constant first transposed",
       "constant first transposed of 2 matrices",
       kOneOfEachGeneration},
      // The first generation's convolution post-process holds a right shift in 5 bits, as it holds a
      // scale in 15.
      {"FirstGenerationConvPostProcessField",
       "rescale",
       {},
       "shifts",
       "output shift 31",
       "output shift 32",
       {"velna2"}},
      // The second generation's model check shifts an average's result right by at most 24 bits,
      // and takes a deconvolution kernel's side up to 14.
      {"SecondGenerationAverageShifts", "average pooling", {}, "result_shift", "24", "25", kSecondGenerationMarches},
      {"SecondGenerationDeconvKernelShape",
       "deconvolution",
       {{"size", "2x2"}},
       "kernel",
       "14",
       "15",
       kSecondGenerationMarches},
      // 11 x 11 weights over 270 or 271 channels are 32670 or 32791, over 541 or 542 65461 or 65582.
      {"SecondGenerationConvKernelSize", "convolution", {{"kernel", "11"}}, "channels", "270", "271", {"doraq-e"}},
      {"SecondGenerationConvKernelSize",
       "convolution",
       {{"kernel", "11"}},
       "channels",
       "541",
       "542",
       {"doraq", "doraq-k317-03"}},
      // Two groups of 8192 or 8193 input channels each, of 8 filters each, which the check merges into
      // no wider group.
      {"SecondGenerationGroupConvChannels",
       "convolution",
       {{"groups", "2"}, {"kernel", "1"}, {"size", "2x2"}},
       "channels",
       "16384",
       "16386",
       kSecondGenerationMarches},
      // A window of 2 positions or of 1.
      {"SecondGenerationAveragePoolingArea", "average pooling", {}, "kernel", "1x2", "1", kSecondGenerationMarches},
      // ---- The second generation's values that the forms set themselves ----
      // The exponents' sum shifted right by 24 bits to index the reciprocal table, or by 25.
      {"SecondGenerationSoftmaxMiddleShift",
       "softmax with tables",
       {},
       "tables",
       "int16 at a middle shift of 24",
       "int16 at a middle shift of 25",
       kSecondGenerationMarches},
      // 3 x 3 weights over 32 int16 channels are 288, past the 256 of a small kernel: the products
      // must be shifted right by 8 bits or more to the output.
      {"SecondGenerationInt16ConvKernelShift",
       "convolution",
       {{"channels", "32"}},
       "type",
       "int16 at a right shift of 8",
       "int16 at a right shift of 7",
       kSecondGenerationMarches},
      // The layer check reads an int32 bias as a byte.
      {"SecondGenerationConvBiasRange", "convolution", {}, "bias", "of 127", "of 128", kSecondGenerationMarches},
      {"SecondGenerationWarpingPaddingValue",
       "warping",
       {},
       "pad_mode",
       "constant of -128",
       "constant of -129",
       kSecondGenerationMarches},
      // A row of 255 or 256 columns resized to one: a ratio of 1/255 or 1/256.
      {"SecondGenerationRoiResizeScale",
       "roi resize",
       {{"scale", "to 1x1"}},
       "size",
       "1x255",
       "1x256",
       kSecondGenerationMarches},
      // The first output 512 columns, or 512 and 1/256, left of a region from column 512: at the
      // map's left edge, the offset at 8 fraction bits.
      {"SecondGenerationRoiResizeOffsets",
       "roi resize",
       {{"size", "6x600"}},
       "align",
       "origin, W from -131072 at column 512",
       "origin, W from -131073 at column 512",
       kSecondGenerationMarches},
      {"SecondGenerationRoiResizePadValue",
       "roi resize",
       {},
       "pad_mode",
       "zero, pad value -128",
       "zero, pad value -129",
       kSecondGenerationMarches},
      // Below a stride of 4 an output padding of 2 is also one of at least the stride.
      {"DeconvOutputPadding",
       "deconvolution",
       {{"stride", "4"}, {"kernel", "4"}},
       "pad",
       "0, output padding 1",
       "0, output padding 2",
       kSecondGenerationMarches},
      // A one-pixel map into one filter: 4 x 4 weights over 2047 or 2048 channels are 32752 or 32768,
      // 8 x 8 over 1023 or 1024 are 65472 or 65536.
      {"SecondGenerationDeconvKernelSize",
       "deconvolution",
       {{"kernel", "4"}, {"stride", "1"}, {"size", "1x1"}, {"filters", "1"}},
       "channels",
       "2047",
       "2048",
       {"doraq-e"}},
      {"SecondGenerationDeconvKernelSize",
       "deconvolution",
       {{"kernel", "8"}, {"stride", "1"}, {"size", "1x1"}, {"filters", "1"}},
       "channels",
       "1023",
       "1024",
       {"doraq", "doraq-k317-03"}},
      // The first generation dilates a one-channel image whose height is a multiple of 4 in four
      // bands it leaves pooled: one of 15 rows gives its values, one of 16 is refused into a model
      // output and read by a layer.
      {"FirstGenerationBandedDilationOutput",
       "dilation",
       {{"channels", "1"}},
       "size",
       "15x9",
       "16x9",
       {"velna", "velna2"}},
      {"FirstGenerationBandedDilationReader",
       "dilation",
       {{"channels", "1"}, {"read_by", "relu"}},
       "size",
       "15x9",
       "16x9",
       {"velna", "velna2"}},
      // A 3 x 3 x 3 kernel pads the depth by at most 1, and reads at most 8192 channels times its
      // depth: 2730 or 2731 channels of one position padded by 1 on every side are 8190 or 8193 (on
      // doraq-e the layer of 2730 needs more SRAM whole than the march has, and none of its tilings
      // runs).
      {"SecondGenerationConv3dForm", "convolution 3d", {}, "pad_d", "1", "2", kSecondGenerationMarches},
      {"SecondGenerationConv3dForm",
       "convolution 3d",
       {{"pad_d", "1"}, {"size", "1x1"}, {"filters", "1"}},
       "channels",
       "2730",
       "2731",
       {"doraq", "doraq-k317-03"}},
      // A filter's threshold is an int16 value.
      {"SecondGenerationFilterThreshold",
       "filter",
       {{"type", "int16"}},
       "threshold",
       "32767",
       "32768",
       kSecondGenerationMarches},
      // The checks take features of at most 65536 channels: one position of 65535 or 65536 channels
      // padded by one before them (SecondGenerationModelInputShape refuses a model input of 65537).
      {"SecondGenerationCheckedFeatureSize",
       "pad",
       {{"axis", "C"}, {"size", "1x1"}},
       "channels",
       "65535",
       "65536",
       kSecondGenerationMarches},
      // An image of one channel of 737280 positions or of 737289 (747 x 987: no image of at most
      // 1024 x 1024 has 737281 to 737288) on doraq, of 262144 or 262145 on doraq-e. The warping holds
      // its image whole in SRAM: doraq-k317-03's 4 MiB hold no tiling of 737280 positions, which
      // SecondGenerationNoTilingRuns refuses.
      {"SecondGenerationWarpingImageSize", "warping", {{"channels", "1"}}, "size", "720x1024", "747x987", {"doraq"}},
      {"SecondGenerationWarpingImageSize", "warping", {{"channels", "1"}}, "size", "512x512", "481x545", {"doraq-e"}},
      // ---- The first generation's model check, which qxdk-cc does not run on velna and velna2: the
      // matrix checks there each form the compile takes, and these forms' outsides are refused by it.
      // A max pooling of a kernel over the whole map or of one output row is checked for neither:
      // a kernel of 64 or 65 over 66 x 66 positions, a stride of 185 or 186 down 188 rows.
      {"FirstGenerationMaxPoolingWindow",
       "max pooling",
       {{"size", "66x66"}, {"stride", "1"}, {"channels", "1"}},
       "kernel",
       "64",
       "65",
       kFirstGenerationMarches},
      {"FirstGenerationMaxPoolingWindow",
       "max pooling",
       {{"size", "188x2"}, {"channels", "1"}},
       "stride",
       "185",
       "186",
       kFirstGenerationMarches},
      // Halved from a source 2043 or 2044 wide.
      {"FirstGenerationRoiResizeRatio",
       "roi resize",
       {{"scale", "down2"}},
       "size",
       "2x2043",
       "2x2044",
       kFirstGenerationMarches},
      // 4096 or 4097 filters into the model output; the compile refuses 2049 input channels first
      // (ConvGroupChannels).
      {"FirstGenerationConvKernelShape",
       "convolution",
       {{"kernel", "1"}, {"size", "2x2"}},
       "filters",
       "4096",
       "4097",
       kFirstGenerationMarches},
      {"FirstGenerationDeconvChannels",
       "deconvolution",
       {{"size", "2x2"}},
       "filters",
       "2048",
       "2049",
       kFirstGenerationMarches},
      {"FirstGenerationFeatureChannels",
       "max pooling",
       {{"size", "2x2"}},
       "channels",
       "8192",
       "8193",
       kFirstGenerationMarches},
      // A 1 x 1 kernel, which FirstGenerationSuminStrideAbove2 lets through, at a stride of 2 or 3.
      {"FirstGenerationCheckedSuminStride",
       "convolution",
       {{"sumin", "int8"}, {"kernel", "1"}},
       "stride",
       "2",
       "3",
       kFirstGenerationMarches},
      // A model input read from DDR of one position of 65536 or 65537 channels.
      {"SecondGenerationModelInputShape",
       "relu",
       {{"size", "1x1"}},
       "channels",
       "65536",
       "65537",
       kSecondGenerationMarches},
      // A model input read from DDR of 4096 or 4097 rows of one position and one channel.
      {"FirstGenerationModelInputShape",
       "relu",
       {{"channels", "1"}},
       "size",
       "4096x1",
       "4097x1",
       kFirstGenerationMarches},
      // A scale-quantised fully connected layer of 257 int16 inputs, each sum shifted right by 8 or
      // by 7.
      {"SecondGenerationInt16FullyConnected",
       "scaled fully connected",
       {{"type", "int16"}, {"inner", "257"}},
       "accumulator_shift",
       "8",
       "7",
       kSecondGenerationMarches},
      // The minimum of two int8 or two int32 model inputs: the 1x1 convolutions the first generation
      // computes it with read 8-bit features.
      {"FirstGenerationMinMaxInt32",
       "elementwise max and min",
       {{"op", "min"}, {"size", "2x2"}},
       "type",
       "int8",
       "int32",
       kFirstGenerationMarches},
  };
  return forms;
}

const std::vector<std::pair<std::string, std::string>>& UnformedBounds() {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {"LutSymmetryOffset",
       "the module has no constructor of the plain lookup table this check reads; the zoned table of "
       "CreateSLutLayer reaches the compile as a hardware record, which the check passes as it is, and no march "
       "compiles it: the first generation has no lookup tables and the second's layer check refuses SLut layers"},
      {"SecondGenerationChannelSumShift",
       "its outside form is built (an input at the shift 4 summed into an output at the shift -21 is refused by it), "
       "but qxdk-pred evaluates a channel sum only at its input's shift, which the layer does not requantise: "
       "the drops of 1 to 24 the second generation compiles, 24 among them, have no reference"},
      {"SecondGenerationChannelMaxShift",
       "its outside form is built (an input at the shift 4 into an output at the shift -21 is refused by it), but "
       "qxdk-pred evaluates a channel max only at its input's shift, which the layer does not requantise: the "
       "drops of 1 to 24 the second generation compiles, 24 among them, have no reference"},
      {"SecondGenerationFinestTileAboveSram",
       "the SRAM a layer's finest tile needs is the sum of its buffers as the layer-group search places them, which "
       "no axis of a kind moves by one byte; the search's tests hold the pair on a march of doraq-e's 2097152 bytes (a "
       "finest tile of exactly them goes on to the layer's tilings, one a byte over is refused by it)"},
      {"SecondGenerationNoTilingRuns",
       "the SRAM a layer needs whole is the sum of its buffers as the layer-group search places them, which no axis "
       "of a kind moves by one byte, and the rule refuses only where none of its tilings runs as well; the search's "
       "tests hold its refusal of a layer of 4194304 bytes whole on a march of doraq-e's 2097152, whose tilings all "
       "fail"},
      {"ModelInterfaceSize",
       "a model of more than 1 GiB of inputs and outputs is far beyond what a matrix model may cost"},
      {"DdrAddressBeyond2GiB", "a model whose data reaches past 2 GiB is far beyond what a matrix model may cost"},
      {"SecondGenerationFeatureBytes", "a feature map of more than 1 GiB is far beyond what a matrix model may cost"},
      {"SecondGenerationGatherRank",
       "the module builds no gather whose output has more than 4 dimensions (\"Output tensor dim size should be less "
       "than or equal to 4\"), so no model of data and indices of more than 5 dimensions together reaches the check; "
       "the checker's tests hold its refusal of indices of 2 dimensions into a map of 4"},
      {"MxnetRoiAlignWidth",
       "the matrix builds layer-IR models, not MXNet ones; the road of the framework routes holds the pair "
       "(an output 2048 wide gives its values, 2049 is refused)"},
      {"FirstGenerationGroupedChannelMaxChannels",
       "the matrix's channel max is of one group; inside the range a first-generation channel max of 2 groups or "
       "more into a model output is refused by FirstGenerationGroupedChannelMax, and past 64 channels a group "
       "qxdk-cc refuses it by GroupChannelMaxChannels, so the matrix, which checks a first-generation form once "
       "qxdk-cc takes it, would see neither side pass the compile and qxdk-model-check alone gives the rule's "
       "refusal; the checker's tests hold the pair (2 groups over 128 channels pass its check, over 256 are refused "
       "by it)"},
      {"MxnetLutTableSize",
       "the matrix builds layer-IR models, not MXNet ones; the MXNet table binding's test holds the pair (a "
       "dense table of 256 entries binds, one of 255 is refused)"},
  };
  return rules;
}

// Why a rule whose sentence states a number has no boundary form, for the reasons many share.
const char* const kValues =
    "its numbers are the values the form takes (a set of them, a shape or a table's length), not a bound a form "
    "steps over by one";
const char* const kMxnet = "the matrix builds layer-IR models, not MXNet ones";
const char* const kBroadcast =
    "its 1 is the extent of a broadcast axis, not a bound: the matrix's elementwise kinds hold operands of the "
    "output's shape and broadcast ones";
const char* const kEmpty =
    "its 0 is an empty extent, list or step, a form refused as a whole that no builder of the matrix makes";

const std::vector<std::pair<std::string, std::string>>& NumbersOfNoBound() {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {"ResizerOutputChannels", kValues},
      {"FirstGenerationPyramidInputChannels", kValues},
      {"ConvHighPrecisionRelu",
       "its 31 bits are the width of the outputs the march rectifies: a wider output is an int32 one, which the "
       "convolution kind's out_type axis holds, not a count a form steps over by one"},
      {"SecondGenerationScaledInt32Sumin", kValues},
      {"SecondGenerationInt32SuminShift", kValues},
      {"DepthwiseKernelArea",
       "its 1 is the stride of the form it bounds; the bound is the march's kernel area, which the matrix's depthwise "
       "kernels of at most 11 x 11 stay under on every march"},
      {"ElementwiseBroadcastN", kBroadcast},
      {"ElementwiseBroadcastC", kBroadcast},
      {"ElementwiseBroadcastW", kBroadcast},
      {"ElementwiseBroadcastH", kBroadcast},
      {"MatrixMultiplicationAlphaBeta", kValues},
      {"SecondGenerationScaledOnePositionAverage", kValues},
      {"SecondGenerationScaledWindowAverageWidth", kValues},
      {"UnscaledRoundingAverageShift",
       "the matrix's scale-quantised averages take the module's fill, which gives every one a scale stage; the "
       "whole-road test holds the pair (a rounding global average without one shifted right by 16 gives its values, "
       "by 17 is refused)"},
      {"FirstGenerationPoolingAverageMultiplier",
       "its 7 is the width of the field that holds a window's multiplier, not a bound on an axis: the windows whose "
       "multiplier loses bits are scattered among the sizes"},
      {"LinearPolynomialPrecision", kValues},
      {"FirstGenerationReshapeBlocks", kValues},
      {"LutSymmetryFactor", kValues},
      {"LutFastShifts", kValues},
      {"SecondGenerationWarpingInterpolation", kValues},
      {"ConsecutiveReshapeFactors",
       "its 2 is the least factor of a consecutive reshape, a form refused as a whole: a factor below 2 leaves the "
       "shape as it is"},
      {"LayerNormScaleAndOffset", kValues},
      {"FirstGenerationUpsamplingFactor", kValues},
      {"RoiAlignBoxListRank", kValues},
      {"FpnResizeFloatBoxRows", kValues},
      {"OpticalPyramidChannels", kValues},
      {"GemmScalars", kValues},
      {"FirstGenerationPoolingUnitKernel", kValues},
      {"MxnetChannelMaxAttributes", kMxnet},
      {"MxnetNegativeSliceAxis", kMxnet},
      {"MxnetResizePadding", kMxnet},
      {"SecondGenerationFpnResizeStepShift", kValues},
      {"CheckedTensorRank", kValues},
      {"SecondGenerationDeconvKernel1x1", kValues},
      {"SecondGenerationDeconvKernel5Stride4x2", kValues},
      {"SecondGenerationReduceMaxOutputExtent", kValues},
      {"SecondGenerationElementwiseBroadcast", kBroadcast},
      {"SecondGenerationViewShape",
       "a view of more than 10 dimensions or of an extent above 65536 is not a form of the matrix's reshape modes, "
       "which keep 4 dimensions of small extents; the checker's tests hold its refusals"},
      {"SecondGenerationTransposeForm",
       "the matrix's transposes permute the 4 dimensions of a feature map; a transpose of 11 is not a form of its "
       "axes, and the checker's tests hold its refusal"},
      {"SecondGenerationReshapeForm",
       "its 1 is a folding factor that leaves the shape as it is, a form refused as a whole"},
      {"SliceBounds", kEmpty},
      {"FlattenShape",
       "the module has no constructor of a flatten layer (QuantiFlatten), and its parameter fill takes none, so no "
       "model the module builds holds one; the checker's tests hold its refusals"},
      {"SecondGenerationChannelTableForm", kValues},
      {"SecondGenerationGemmBroadcast", kBroadcast},
      {"SecondGenerationWarpingFieldShape", kValues},
      {"SecondGenerationRoiAlignBoxShape", kValues},
      {"SecondGenerationVoxelGatherForm", kValues},
      {"SecondGenerationCropRect", kValues},
      {"SecondGenerationCorrelationWindow", kEmpty},
      {"DppExponentTableShape", kValues},
      {"DetectionListShapes", kValues},
      {"RoiAlignBoxListSize", kValues},
      // ---- The first generation's model check, which the matrix runs on velna and velna2 once qxdk-cc
      // takes a form: the rules whose every outside form qxdk-cc refuses first ----
      {"FirstGenerationDeconvStride",
       "its numbers are a set of strides, and qxdk-cc refuses each stride outside it first on velna and velna2 (a "
       "deconvolution of a 4 x 4 kernel at a stride of 3 by NearestUpsamplingFactor, at 4 x 2 by "
       "FirstGenerationUpsamplingFactor, at 16 by DeconvStrideAboveKernel, and a kernel of 16 is above the model "
       "check's 14), so the matrix, which checks a first-generation form once qxdk-cc takes it, sees the compile's "
       "refusals; the checker's tests hold the model check's"},
      {"FirstGenerationDppCounts",
       "qxdk-cc refuses its outside forms first on velna and velna2: 65 classes by DppClasses and more than 4095 boxes "
       "out of the suppression (4097 among them) by DppBoxes, and its anchors' range is DppAnchors' as well, so the "
       "matrix, which checks a first-generation form once qxdk-cc takes it, sees the compile's refusals (64 classes "
       "pass both); the checker's tests hold the model check's"},
      {"FirstGenerationFullyConnectedKernelShape",
       "its sides above 31 are those of a convolution whose kernel covers its map, which no one axis of the matrix "
       "moves (kernel and map move together), and the matrix's fully connected kind is a matrix product, whose rows "
       "of more than 2048 values FirstGenerationMatrixInnerSize refuses well before its 16384 input channels; a "
       "fully connected convolution of 16384 input channels gives its values on velna and velna2 at -O0 and -O3, "
       "qxdk-cc refuses one of 16385 by ConvGroupChannels, and qxdk-model-check alone gives this rule's words"},
      {"FirstGenerationConvAlignedKernelSize",
       "qxdk-cc refuses every filter past it first by FirstGenerationFilterWeights, which counts a filter's weights "
       "over its kernel made odd and the channels the unit reads, whole blocks of 4, up to 32767, one short of this "
       "rule's 32768 (a 4 x 4 kernel over 1309 channels, 5 x 5 x 1312 weights, and a 6 x 6 one over 669, 7 x 7 x "
       "672, among them), so the matrix, which checks a first-generation form once qxdk-cc takes it, sees the "
       "compile's refusal of its outside forms; the checker's tests hold the model check's"},
      {"FirstGenerationAveragePoolingKernel",
       "qxdk-cc refuses every window of a side above 7 first by FirstGenerationKernelAbove7 (an 8 x 8 window over an "
       "8 x 8 map among them), so the matrix, which checks a first-generation form once qxdk-cc takes it, sees the "
       "compile's refusal of its outside forms; the checker's tests hold the model check's"},
  };
  return rules;
}

const Names& ModelCheckAloneRules() {
  static const Names rules = {
      "FirstGenerationDeconvStrideAboveKernel",
      "FirstGenerationDeconvStride",
      "FirstGenerationMaxPoolingWindow",
      "VelnaScaleQuantisedConvolution",
      "FirstGenerationConvKernelBudget",
      "FirstGenerationConvReluFusion",
      "FirstGenerationReshapeMode",
      "FirstGenerationPadAxes",
      "FirstGenerationUpsampleFactor",
      "FirstGenerationChannelMaxGroupNumber",
      "FirstGenerationGroupedChannelMaxChannels",
      "FirstGenerationRoiAlignPoolMethod",
      "FirstGenerationDppCounts",
      "FirstGenerationRoiResizeRatio",
      "FirstGenerationGemmForm",
      "FirstGenerationScaledGemm",
      "FirstGenerationElementwiseShapes",
      "FirstGenerationConvAlignedKernelSize",
      "FirstGenerationConvKernelShape",
      "FirstGenerationFullyConnectedKernelShape",
      "FirstGenerationDeconvChannels",
      "FirstGenerationAveragePoolingKernel",
      "FirstGenerationFeatureChannels",
      "FirstGenerationEightBitInputs",
      "FirstGenerationCheckedSuminStride",
      "FirstGenerationModelInputShape",
  };
  return rules;
}

std::pair<MatrixModel, MatrixModel> BoundaryModels(std::size_t form_index) {
  const BoundaryForm& form = BoundaryForms().at(form_index);
  static std::map<std::size_t, std::unique_ptr<Kind>> kinds;
  std::unique_ptr<Kind>& kind = kinds[form_index];
  const auto original =
      std::find_if(Kinds().begin(), Kinds().end(), [&](const Kind& k) { return k.name == form.kind; });
  if (original == Kinds().end()) throw std::invalid_argument("no kind \"" + form.kind + "\"");
  if (kind == nullptr) {
    kind = std::make_unique<Kind>(*original);
    std::vector<std::pair<std::string, std::string>> added = form.beside;
    added.emplace_back(form.axis, form.inside);
    added.emplace_back(form.axis, form.outside);
    for (Axis& axis : kind->axes) {
      for (const auto& [name, value] : added) {
        if (axis.name == name && std::find(axis.values.begin(), axis.values.end(), value) == axis.values.end()) {
          axis.values.push_back(value);
        }
      }
    }
  }
  auto at = [&](const std::string& axis_name, const std::string& value) {
    for (std::size_t a = 0; a < kind->axes.size(); ++a) {
      if (kind->axes[a].name != axis_name) continue;
      const auto& values = kind->axes[a].values;
      const auto v = std::find(values.begin(), values.end(), value);
      if (v == values.end()) break;
      return std::pair<std::size_t, std::size_t>{a, static_cast<std::size_t>(v - values.begin())};
    }
    throw std::invalid_argument(form.kind + " has no " + axis_name + "=" + value);
  };
  std::vector<std::size_t> index = BaseIndex(*kind);
  for (const auto& [axis, value] : form.beside) {
    const auto [a, v] = at(axis, value);
    index[a] = v;
  }
  MatrixModel inside{kind.get(), index, Role::kBoundary, 2 * form_index + 1, "", at(form.axis, form.inside).first};
  MatrixModel outside = inside;
  inside.index[inside.varied] = at(form.axis, form.inside).second;
  outside.index[outside.varied] = at(form.axis, form.outside).second;
  outside.ordinal = 2 * form_index + 2;
  return {inside, outside};
}

std::string BoundaryMiss(const MatrixModel& model, const Judgement& judgement) {
  if (model.role != Role::kBoundary || model.ordinal == 0) return "";
  const BoundaryForm& form = BoundaryForms().at((model.ordinal - 1) / 2);
  const bool outside = model.ordinal % 2 == 0;
  if (!outside) {
    if (judgement.verdict == Verdict::kSupported) return "";
    return std::string("inside the bound of ") + form.rule + " but " + VerdictName(judgement.verdict) + ": " +
           judgement.text.substr(0, judgement.text.find('\n'));
  }
  if (judgement.verdict != Verdict::kRefused) {
    return std::string("outside the bound of ") + form.rule + " but " + VerdictName(judgement.verdict) +
           (judgement.text.empty() ? "" : ": " + judgement.text.substr(0, judgement.text.find('\n')));
  }
  const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(judgement.text, model.kind->name);
  if (rule != nullptr && form.rule == rule->name) return "";
  return std::string("outside the bound of ") + form.rule + " but refused by " +
         (rule == nullptr ? std::string("no rule") : std::string(rule->name)) + ": " + judgement.text;
}

Judgement CheckOnly(const MatrixModel& model, const std::string& march, const std::string& dir) {
  const Point point = model.point();
  const std::string path = dir + "/" + model.SafeId() + "_" + march + ".qxir";
  if (std::optional<Judgement> failed = BuildModelFile(model, march, path)) return *failed;
  const std::string qxm = dir + "/" + model.SafeId() + "_" + march + ".qxm";
  const qxdk::ChildResult compiled = qxdk::RunMainInChild(
      [](int argc, char** argv) {
        const qxdk::DriverResult result = qxdk::RunCompileDriver(argc, argv);
        return result.outcome == qxdk::DriverOutcome::kCheckFailed ? 1 : 0;
      },
      {"qxdk-cc", "--framework", "qxir", "--model", path, "--march", march, "-o", qxm, "--input-layout", "NHWC", "-O0",
       "-j", "1"},
      120);
  if (compiled.signal == 0 && compiled.exit_code == 0 && std::filesystem::exists(qxm)) {
    if (ModelCheckRunsApart(march)) {
      if (std::optional<Judgement> checked = FirstGenerationModelCheck(path, march)) return *checked;
    }
    return {Verdict::kSupported, ""};
  }
  const std::string message = RefusalMessage(compiled.output);
  if (compiled.signal == 0 && compiled.exit_code == 1 && !message.empty()) return {Verdict::kRefused, message};
  // A form the compile finds only once under way is refused in a compile error's words.
  if (compiled.signal == 0 && compiled.exit_code == 2 && message.rfind("ERROR: ", 0) == 0 &&
      qxdk::RuleOfRefusal(message) != nullptr) {
    return {Verdict::kRefused, message};
  }
  return {Verdict::kFinding, "the compile ended with status " + std::to_string(compiled.exit_code) + ", signal " +
                                 std::to_string(compiled.signal) + ":\n" + compiled.output};
}

std::map<std::string, std::string> ReadKnownFindings(const std::string& path, std::string& errors) {
  std::map<std::string, std::string> known;
  std::ifstream in(path);
  if (!in) {
    errors += "cannot read " + path + "\n";
    return known;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      errors += path + ":" + std::to_string(number) + ": not \"<kind> <p|r><n> <march>: <why>\"\n";
      continue;
    }
    if (!known.emplace(line.substr(0, colon), line.substr(colon + 2)).second) {
      errors += path + ":" + std::to_string(number) + ": listed twice\n";
    }
  }
  return known;
}

}  // namespace qxir_helper::support_matrix
