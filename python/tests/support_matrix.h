// The support matrix: a table of layer kinds, each with the axes along which its forms vary (element
// types, shift and scale forms, rounding, bounds, kernels, windows, strides, paddings, dilations,
// factors, channel counts and map sizes); models generated from it, so that every pair of values of
// two axes of a kind meets in some model (all-pairs), plus a seeded sample; each model judged on a
// march as a user meets it (the model check, the compile at -O0 and -O3, the simulator and the
// comparison with the reference evaluation); and the page of what each march supports, written
// from a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxir_helper::support_matrix {

using Names = std::vector<std::string>;

/// One way a layer kind's models vary, and the values the matrix gives it.
struct Axis {
  std::string name;
  std::vector<std::string> values;
};

struct Kind;

/// One value of every axis of a kind.
class Point {
 public:
  Point(const Kind& kind, std::vector<std::size_t> index);

  const std::string& Str(const std::string& axis) const;
  int Int(const std::string& axis) const;
  bool Is(const std::string& axis, const std::string& value) const { return Str(axis) == value; }
  /// An axis value "HxW" (or "N" for N x N): its two extents.
  int H(const std::string& axis) const;
  int W(const std::string& axis) const;
  bool Has(const std::string& axis) const;

  const Kind& kind() const { return *kind_; }
  const std::vector<std::size_t>& index() const { return index_; }

 private:
  const Kind* kind_;
  std::vector<std::size_t> index_;
};

/// A layer kind of the matrix: its axes, which combinations make a model, how a model is built
/// through the module's constructors, and what the parameter fill leaves to it.
struct Kind {
  std::string name;     ///< the page's heading: "convolution", "max pooling", ...
  std::string summary;  ///< the constructor and what the models hold
  bool scaled = false;  ///< built in the S-quantisation scope
  std::vector<Axis> axes;
  /// Whether a combination is a model the constructors take and the matrix can afford; nullptr:
  /// every combination.
  bool (*valid)(const Point&) = nullptr;
  /// Builds the model in the module's context and returns its output names.
  Names (*build)(const Point&) = nullptr;
  /// Runs after the parameter fill: the forms the fill does not give (one shift for every
  /// channel, a given bound).
  void (*after_fill)(const Point&) = nullptr;
  bool init_param = true;  ///< the module fills the parameters (InitParam "rand")
};

/// The kinds of the matrix.
const std::vector<Kind>& Kinds();

/// One model of the matrix.
struct MatrixModel {
  const Kind* kind = nullptr;
  std::vector<std::size_t> index;
  bool sampled = false;     ///< from the seeded sample, not the all-pairs cover
  std::size_t ordinal = 0;  ///< its place among the kind's models of its set

  Point point() const { return Point(*kind, index); }
  /// "convolution p3" (the third all-pairs model) or "convolution r2" (the second sampled one).
  std::string Id() const;
  /// Its axis values: "type=int8 kernel=3 stride=2 ...".
  std::string Describe() const;
  /// A name of letters, digits and '_' for test names and folders.
  std::string SafeId() const;
};

/// The all-pairs cover of `kind`: every pair of values of two of its axes that some valid model
/// can hold is held by one of the models, which a greedy search picks in a fixed order.
std::vector<MatrixModel> PairwiseModels(const Kind& kind);
/// `count` valid models of `kind` drawn from `seed`, none of them a model of the cover.
std::vector<MatrixModel> SampledModels(const Kind& kind, std::uint32_t seed, std::size_t count);

/// The whole matrix: every kind's cover, then its sample.
std::vector<MatrixModel> Matrix();
/// The fixed slice the CTest runs: the first small models of every kind's cover.
std::vector<MatrixModel> Slice();

/// The five marches, first generation first.
const std::vector<std::string>& Marches();

/// What one model on one march ended with.
enum class Verdict {
  kSupported,  ///< compiled at -O0 and -O3, ran, every output equal to the reference
  kRefused,    ///< refused (the check or the compile) by a message that names the layer
  kFinding,    ///< anything else: an internal error, a crash, a difference, a refusal naming no layer
  kNotBuilt,   ///< the module's constructors refused the combination: the table is at fault
};
const char* VerdictName(Verdict verdict);

struct Judgement {
  Verdict verdict = Verdict::kSupported;
  /// kRefused: the refusal's message; kFinding: what the finding is, at which level, with the
  /// tail of what the stage printed; kNotBuilt: the constructor's message.
  std::string text;
};

/// Builds `model` for `march` in a child process, saves it in `dir` and judges it: the compile at
/// -O0 and at -O3 (each with the model check, as qxdk-cc runs it), the simulator and the
/// comparison with the reference evaluation.
Judgement Judge(const MatrixModel& model, const std::string& march, const std::string& dir);

/// The refusal's user-facing message in a compile's text: the unsupported-model line, or the
/// model check's findings; empty when there is none.
std::string RefusalMessage(const std::string& compile_text);

/// One judged model of a run.
struct Entry {
  const MatrixModel* model = nullptr;
  std::string march;
  Judgement judgement;
};

/// The page docs/support.md of a run: per kind and march what was supported, under which limits
/// (the refusals' words), and the run's figures.
std::string SupportPage(const std::vector<Entry>& entries, const std::string& run_summary);

/// Known findings: "<kind> <p|r><n> <march>: <why>" lines of a file, keyed "<id> <march>".
std::map<std::string, std::string> ReadKnownFindings(const std::string& path, std::string& errors);

}  // namespace qxir_helper::support_matrix
