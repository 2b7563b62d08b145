// The support matrix: a table of layer kinds, each with the axes along which its forms vary (element
// types, shift and scale forms, rounding, bounds, kernels, windows, strides, paddings, dilations,
// factors, operand forms, channel counts and map sizes) and a base form that is common and small.
// A run has phases: the base and every value of every axis alone on it (one factor at a time);
// then, per march, models in which every pair of values that passed alone on that march meets,
// plus a seeded sample; then, for each of those models that is refused, the base with two of its
// values at a time, so that a pair refused together is named. Each model is judged on a march as
// a user meets it (the model check, the compile at -O0 and -O3, the simulator and the comparison
// with the reference evaluation), and the page of what each march supports is written from a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qxir_helper::support_matrix {

using Names = std::vector<std::string>;

/// One way a layer kind's models vary, the values the matrix gives it and the base form's value
/// (empty: the first).
struct Axis {
  std::string name;
  std::vector<std::string> values;
  std::string base = {};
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
  /// The values of the model inputs that pseudo-random ones would not make a model of (a box
  /// list), by name, one integer an element; nullptr: none. Every other input is pseudo-random.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> (*given)(const Point&) = nullptr;
};

/// The kinds of the matrix.
const std::vector<Kind>& Kinds();

/// The base form of `kind`: each axis at its base value.
std::vector<std::size_t> BaseIndex(const Kind& kind);

/// Why a model is in the matrix.
enum class Role {
  kBase,       ///< the base form
  kOneFactor,  ///< the base with one axis at another value (and, where the base cannot take it, a second)
  kPair,       ///< a model of a march's pair cover
  kSample,     ///< a model of a march's seeded sample
  kTwoFactor,  ///< the base with two axes at other values: a refused cover model taken apart
  kBoundary,   ///< a form just inside or just outside a support rule's bound
};

/// One model of the matrix.
struct MatrixModel {
  const Kind* kind = nullptr;
  std::vector<std::size_t> index;
  Role role = Role::kBase;
  std::size_t ordinal = 0;  ///< its place among the kind's models of its role (and march)
  std::string march;        ///< the one march it is judged on; empty: every march
  /// A one-factor model's axis; its other value off the base, if any, is one the kind needs beside
  /// this one (a pooling pad of 1 beside a window of 3).
  std::size_t varied = 0;

  Point point() const { return Point(*kind, index); }
  /// "convolution base", "convolution o3" (the third one-factor model), "convolution p3" (a pair
  /// cover's), "convolution r2" (a sample's), "convolution t4" (a two-factor model) or
  /// "convolution b2" (a boundary form's: 2k - 1 inside and 2k outside the bound of the k-th form).
  std::string Id() const;
  /// Its axis values: "type=int8 kernel=3 stride=2 ...".
  std::string Describe() const;
  /// The axes away from the base and their values: "kernel=11 stride=2"; "base" for the base.
  std::string DescribeOffBase() const;
  /// The axes whose value is not the base's.
  std::vector<std::size_t> OffBase() const;
  /// A name of letters, digits and '_' for test names and folders.
  std::string SafeId() const;
};

/// The base form of `kind` and each other value of each axis alone on it, where the kind can form
/// that model; then, for each value it cannot form alone, the base with that value and the first
/// other value that makes it a model.
std::vector<MatrixModel> OneFactorModels(const Kind& kind);

/// Per axis, per value: whether the value passed alone on a march.
using Passing = std::vector<std::vector<bool>>;

/// The most axes a pair-cover model moves away from the base: few, so that a refused model points
/// at few values.
constexpr std::size_t kMaxOffBase = 4;

/// The pair cover of `kind` on `march`: every pair of values of two axes, each other than the
/// base's and passing alone, meets in some model that the kind can form with the other axes at
/// their base values; a greedy search picks the models in a fixed order.
std::vector<MatrixModel> PairCover(const Kind& kind, const std::string& march, const Passing& passing);
/// `count` models of `kind` on `march` whose values are drawn from `seed` among those passing
/// alone, none of them a model of `taken`.
std::vector<MatrixModel> SampledModels(const Kind& kind, const std::string& march, const Passing& passing,
                                       std::uint32_t seed, std::size_t count, const std::vector<MatrixModel>& taken);

/// The first phase of a run: the one-factor models of every kind.
std::vector<MatrixModel> FirstPhase();
/// The fixed slice the CTest runs: the base and the first small one-factor models of every kind.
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
  /// The compile's warnings, at either level and each once, that a lowering computes a layer
  /// only approximately on the march (ApproximationError gives their largest error). Such a form's
  /// values were compared with the reference evaluated in the march's own arithmetic.
  std::vector<std::string> approximations = {};
};

/// The largest error, in output units, that a compile's warning gives for a layer it computes only
/// approximately ("WARNING: layer \"m\": ... is not exact on velna: ..., at most 3 output units from
/// the mean"); nothing for any other warning.
std::optional<long long> ApproximationError(const std::string& warning);

/// Builds `model` for `march` in a child process, saves it in `dir` and judges it: the compile at
/// -O0 and at -O3 (each with the model check, as qxdk-cc runs it), the simulator and the
/// comparison with the reference evaluation. On velna and velna2, whose model check qxdk-cc does
/// not run, a model the compile takes is checked as qxdk-model-check checks it, and one the check
/// refuses is refused in its words; a model both refuse keeps the compile's.
Judgement Judge(const MatrixModel& model, const std::string& march, const std::string& dir);

/// A finding when the refusal `message` names no layer of `layer_names`, or gives no reason; a
/// refusal by a rule that refuses a model for one of its inputs may name one of `input_names` (the
/// model's inputs) instead. `report` is what the stage printed. Nothing when the refusal is sound.
std::optional<Judgement> RefusalAtFault(const std::string& message, const std::vector<std::string>& layer_names,
                                        const std::vector<std::string>& input_names, const std::string& report);

/// The refusal's user-facing message in a compile's text: the unsupported-model line, or the
/// model check's findings; empty when there is none.
std::string RefusalMessage(const std::string& compile_text);

/// One judged model of a run.
struct Entry {
  const MatrixModel* model = nullptr;
  std::string march;
  Judgement judgement;
};

/// The kinds of `entries` in the order they first come.
std::vector<const Kind*> KindsOf(const std::vector<Entry>& entries);

/// Per axis and value, whether the value gave its values alone on the base on `march`: the base
/// form for its own values, the one-factor models for the others.
Passing PassingAlone(const Kind& kind, const std::string& march, const std::vector<Entry>& entries);

/// The models of a run's phase after the first, from what the phases before it ended with:
/// phase 2, the pair cover and the sample of every kind and march the entries hold; phase 3, the
/// two-factor models of the pairs of the refused cover models that have not given their values on
/// the base alone; phase 4, the boundary forms of the kinds the entries hold, on each of their marches
/// that the entries hold. Each model holds its march. Phase 5 and later: none.
std::vector<MatrixModel> NextPhase(int phase, const std::vector<Entry>& entries);

/// The most two-factor models a kind has on one march.
constexpr std::size_t kMaxTwoFactor = 96;

/// The page docs/support.md of a run: per kind and march the values that work alone on the base,
/// each other value with its refusal, the pairs refused together, the refusals in their own words
/// with how many models each refused, and the evidence.
std::string SupportPage(const std::vector<Entry>& entries, const std::string& run_summary);

/// Two forms of a kind on either side of a support rule's bound: the kind's base with the `beside`
/// values, and `axis` at `inside` (the compile takes it) or at `outside` (the rule refuses it).
struct BoundaryForm {
  std::string rule;  ///< the support rule's name
  std::string kind;
  std::vector<std::pair<std::string, std::string>> beside;  ///< (axis, value) both forms hold
  std::string axis;
  std::string inside;
  std::string outside;
  Names marches;  ///< the marches the two forms are judged on
};

/// The boundary forms of the rules whose bounds the kinds' builders can form.
const std::vector<BoundaryForm>& BoundaryForms();

/// The support rules with a bound that no boundary form shows, each with why: (rule, why).
const std::vector<std::pair<std::string, std::string>>& UnformedBounds();

/// The support rules without a bound whose sentence states a number and that no boundary form
/// shows, each with why: (rule, why).
const std::vector<std::pair<std::string, std::string>>& NumbersOfNoBound();

/// The rules of the first generation alone that qxdk-model-check refuses by and the compile does not:
/// their refusals are the model check's words, and qxdk-cc runs the model check on second-generation
/// models only, so it may compile and run their forms (a max pooling of 8193 channels on velna).
const Names& ModelCheckAloneRules();

/// The inside and the outside model of the `form`-th boundary form, of no march. Their kind is the
/// form's kind with the two values added to the axis, and each value beside them to its own, where
/// it lacks them; it lives as long as the process and has the kind's name.
std::pair<MatrixModel, MatrixModel> BoundaryModels(std::size_t form);

/// Whether a judged boundary model ended as its side of the bound must: inside, giving its values;
/// outside, refused by the form's rule. Empty when it did, else what it did instead.
std::string BoundaryMiss(const MatrixModel& model, const Judgement& judgement);

/// Builds `model` for `march` in a child process and runs the compile's checks on it: qxdk-cc at
/// -O0 in a child, without the simulator or the reference, and on velna and velna2 then the model
/// check, as Judge does. kSupported when it wrote its packed model (and the model check passed it),
/// kRefused with the refusal's message, kFinding for any other end.
Judgement CheckOnly(const MatrixModel& model, const std::string& march, const std::string& dir);

/// Known findings: "<kind> <model> <march>: <why>" lines of a file, keyed "<id> <march>".
std::map<std::string, std::string> ReadKnownFindings(const std::string& path, std::string& errors);

}  // namespace qxir_helper::support_matrix
