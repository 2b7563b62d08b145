// The support matrix's models (the all-pairs cover and the seeded sample of each kind), their
// judgement on a march and the page of a run.
#include "python/tests/support_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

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

// The pairs of values of two axes, numbered: pair (i, a, j, b) for axes i < j.
class PairTable {
 public:
  explicit PairTable(const Kind& kind) {
    const std::size_t n = kind.axes.size();
    offset_.assign(n * n, 0);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        offset_[i * n + j] = next;
        next += kind.axes[i].values.size() * kind.axes[j].values.size();
      }
    }
    n_ = n;
    kind_ = &kind;
    covered_.assign(next, false);
    left_ = next;
  }

  std::size_t Id(std::size_t i, std::size_t a, std::size_t j, std::size_t b) const {
    if (i > j) {
      std::swap(i, j);
      std::swap(a, b);
    }
    return offset_[i * n_ + j] + a * kind_->axes[j].values.size() + b;
  }
  bool Covered(std::size_t id) const { return covered_[id]; }
  void Cover(std::size_t id) {
    if (!covered_[id]) {
      covered_[id] = true;
      --left_;
    }
  }
  std::size_t Left() const { return left_; }

  // The first pair not yet covered: its axes and values.
  bool FirstLeft(std::size_t& i, std::size_t& a, std::size_t& j, std::size_t& b) const {
    for (i = 0; i < n_; ++i) {
      for (j = i + 1; j < n_; ++j) {
        for (a = 0; a < kind_->axes[i].values.size(); ++a) {
          for (b = 0; b < kind_->axes[j].values.size(); ++b) {
            if (!covered_[Id(i, a, j, b)]) return true;
          }
        }
      }
    }
    return false;
  }

  // The pairs `row` covers that are not covered yet.
  std::size_t Gain(const std::vector<std::size_t>& row) const {
    std::size_t gain = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j = i + 1; j < n_; ++j) gain += covered_[Id(i, row[i], j, row[j])] ? 0 : 1;
    }
    return gain;
  }
  void CoverRow(const std::vector<std::size_t>& row) {
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j = i + 1; j < n_; ++j) Cover(Id(i, row[i], j, row[j]));
    }
  }

 private:
  const Kind* kind_ = nullptr;
  std::size_t n_ = 0;
  std::vector<std::size_t> offset_;
  std::vector<bool> covered_;
  std::size_t left_ = 0;
};

// A row that holds (i, a) and (j, b), the other axes chosen one by one for the most pairs not yet
// covered with the axes chosen before them (ties drawn from `rng`), then made valid by redrawing
// the free axes when it is not.
bool GreedyRow(const Kind& kind, const PairTable& pairs, std::size_t i, std::size_t a, std::size_t j, std::size_t b,
               std::mt19937& rng, std::vector<std::size_t>& row) {
  const std::size_t n = kind.axes.size();
  row.assign(n, 0);
  std::vector<bool> fixed(n, false);
  row[i] = a;
  row[j] = b;
  fixed[i] = fixed[j] = true;
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < n; ++k) {
    if (!fixed[k]) order.push_back(k);
  }
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> chosen = fixed;
  for (const std::size_t k : order) {
    std::size_t best_gain = 0;
    std::vector<std::size_t> best;
    for (std::size_t v = 0; v < kind.axes[k].values.size(); ++v) {
      std::size_t gain = 0;
      for (std::size_t m = 0; m < n; ++m) {
        if (chosen[m] && m != k) gain += pairs.Covered(pairs.Id(k, v, m, row[m])) ? 0 : 1;
      }
      if (best.empty() || gain > best_gain) {
        best_gain = gain;
        best = {v};
      } else if (gain == best_gain) {
        best.push_back(v);
      }
    }
    row[k] = best[std::uniform_int_distribution<std::size_t>(0, best.size() - 1)(rng)];
    chosen[k] = true;
  }
  for (int attempt = 0; attempt < 200 && !Valid(kind, row); ++attempt) {
    if (order.empty()) return false;
    const std::size_t k = order[std::uniform_int_distribution<std::size_t>(0, order.size() - 1)(rng)];
    row[k] = std::uniform_int_distribution<std::size_t>(0, kind.axes[k].values.size() - 1)(rng);
  }
  return Valid(kind, row);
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

std::string MatrixModel::Id() const { return kind->name + (sampled ? " r" : " p") + std::to_string(ordinal); }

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

std::vector<MatrixModel> PairwiseModels(const Kind& kind) {
  std::vector<MatrixModel> models;
  if (kind.axes.size() < 2) {
    // One axis: each of its values is a model of its own.
    const std::size_t count = kind.axes.empty() ? 1 : kind.axes[0].values.size();
    for (std::size_t v = 0; v < count; ++v) {
      std::vector<std::size_t> row(kind.axes.size(), v);
      if (Valid(kind, row)) models.push_back({&kind, row, false, models.size() + 1});
    }
    return models;
  }
  PairTable pairs(kind);
  std::mt19937 rng(KindSeed(kind, 1));
  constexpr int kCandidates = 24;
  std::size_t i = 0, a = 0, j = 0, b = 0;
  while (pairs.FirstLeft(i, a, j, b)) {
    std::vector<std::size_t> best;
    std::size_t best_gain = 0;
    for (int c = 0; c < kCandidates; ++c) {
      std::vector<std::size_t> row;
      if (!GreedyRow(kind, pairs, i, a, j, b, rng, row)) continue;
      const std::size_t gain = pairs.Gain(row);
      if (best.empty() || gain > best_gain) {
        best = row;
        best_gain = gain;
      }
    }
    if (best.empty()) {
      // No valid model holds this pair.
      pairs.Cover(pairs.Id(i, a, j, b));
      continue;
    }
    pairs.CoverRow(best);
    models.push_back({&kind, best, false, models.size() + 1});
  }
  return models;
}

std::vector<MatrixModel> SampledModels(const Kind& kind, std::uint32_t seed, std::size_t count) {
  std::set<std::vector<std::size_t>> taken;
  for (const MatrixModel& m : PairwiseModels(kind)) taken.insert(m.index);
  std::mt19937 rng(KindSeed(kind, seed));
  std::vector<MatrixModel> models;
  for (std::size_t attempt = 0; attempt < count * 50 && models.size() < count; ++attempt) {
    std::vector<std::size_t> row(kind.axes.size());
    for (std::size_t k = 0; k < row.size(); ++k) {
      row[k] = std::uniform_int_distribution<std::size_t>(0, kind.axes[k].values.size() - 1)(rng);
    }
    if (!Valid(kind, row) || !taken.insert(row).second) continue;
    models.push_back({&kind, row, true, models.size() + 1});
  }
  return models;
}

namespace {

constexpr std::uint32_t kSampleSeed = 20261230;

// The sample's size: a third of the cover, at least 4.
std::size_t SampleSize(std::size_t cover) { return std::max<std::size_t>(4, cover / 3); }

}  // namespace

std::vector<MatrixModel> Matrix() {
  std::vector<MatrixModel> all;
  for (const Kind& kind : Kinds()) {
    std::vector<MatrixModel> cover = PairwiseModels(kind);
    std::vector<MatrixModel> sample = SampledModels(kind, kSampleSeed, SampleSize(cover.size()));
    all.insert(all.end(), cover.begin(), cover.end());
    all.insert(all.end(), sample.begin(), sample.end());
  }
  return all;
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
    for (const MatrixModel& m : PairwiseModels(kind)) {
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

// The level's name in a finding.
const char* const kLevelNames[] = {"-O0", "-O3"};

}  // namespace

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
  // A legality pass's findings, or the last line the compile printed.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string t = Trimmed(*it);
    if (!t.empty() && t.rfind("compile (", 0) != 0) return t;
  }
  return "";
}

Judgement Judge(const MatrixModel& model, const std::string& march, const std::string& dir) {
  const Kind& kind = *model.kind;
  const Point point = model.point();
  const std::string path = dir + "/" + model.SafeId() + "_" + march + ".qxir";
  const qxdk::ChildResult built = qxdk::RunInChild(
      [&] {
        CleanUpContext();
        SetSQuantiScope(kind.scaled);
        Model m(kind.build(point));
        if (kind.init_param) m.InitParam(march, "rand");
        if (kind.after_fill != nullptr) kind.after_fill(point);
        m.SerializeToFile(path);
      },
      120);
  if (built.exit_code != 0) return {Verdict::kNotBuilt, Trimmed(built.output)};
  qxdk::whole_road::LayerList layers;
  qxdk::qxir::LoadQxirModelFile(path, layers);
  std::vector<std::string> layer_names;
  for (const auto& layer : layers) layer_names.push_back(layer->name);

  qxdk::whole_road::Road road(model.SafeId(), layers, march);
  road.options = {"-j", "1"};
  const std::vector<qxdk::whole_road::Result> results =
      qxdk::whole_road::RunRoadAtLevels(road, {{"-O0"}, {"-O3"}}, dir);

  using qxdk::whole_road::Outcome;
  std::string refusal;
  int refused = 0;
  for (std::size_t level = 0; level < results.size(); ++level) {
    const qxdk::whole_road::Result& r = results[level];
    if (r.outcome == Outcome::kSame) continue;
    if (r.outcome != Outcome::kUnsupported) {
      std::ostringstream text;
      text << "at " << kLevelNames[level] << ": " << r.outcome << "\n" << r.report;
      return {Verdict::kFinding, text.str()};
    }
    ++refused;
    const std::string message = RefusalMessage(r.report);
    if (refusal.empty()) refusal = message;
    const bool names_layer = std::any_of(layer_names.begin(), layer_names.end(),
                                         [&](const std::string& name) { return HoldsWord(message, name); }) ||
                             std::find(std::begin(kRefusalsOfTheirOwnWords), std::end(kRefusalsOfTheirOwnWords),
                                       message) != std::end(kRefusalsOfTheirOwnWords);
    if (!names_layer) {
      return {Verdict::kFinding, std::string("at ") + kLevelNames[level] + ": a refusal that names no layer: \"" +
                                     message + "\"\n" + r.report};
    }
    if (!GivesReason(message, layer_names)) {
      return {Verdict::kFinding, std::string("at ") + kLevelNames[level] + ": a refusal that gives no reason: \"" +
                                     message + "\"\n" + r.report};
    }
  }
  if (refused == 0) return {Verdict::kSupported, ""};
  if (refused != static_cast<int>(results.size())) {
    return {Verdict::kFinding, "refused at one level and compiled at the other: " + refusal};
  }
  return {Verdict::kRefused, refusal};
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
