// Runs the whole support matrix (`make support-matrix`) in worker processes, phase by phase: the
// one-factor models of every kind on every march, then each march's pair cover and sample, then
// the two-factor models of the refused cover models, then the boundary forms of the support rules
// (each form just inside and just outside its rule's bound); writes the page of what each march supports
// and prints the figures and every finding. It exits with 1 when a model ends at fault or is not
// built and is not listed in the known findings (--known, by default the source tree's list).
//
//   python_support_matrix [--page docs/support.md] [--jobs N] [--kinds a,b] [--slice] [--dir DIR]
//                         [--results FILE] [--models "kind p1,kind r2"] [--marches a,b] [--keep]
//                         [--known FILE] [--from-results FILE [--resume-at N]]
//
// --from-results writes the page and the figures of a run's --results file again, judging nothing;
// with --resume-at N it keeps the file's models of the phases before N and runs phases N to 4 again
// (--resume-at 4 adds the boundary forms to a run that has none).
// --models and --marches run those alone (a finding again, say; the first phase of the named
// models' kinds runs whole, as the later phases are made from it); --keep keeps each model's folder
// (its .qxir, packed models and dumps). Without --dir the run works in a folder of its own under the
// temporary directory, so that runs side by side do not share one; a given --dir is created when
// missing, and the run writes and removes only its own entries in it (w<k>/, results_<k>.txt).
#include "python/tests/support_matrix.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace sm = qxir_helper::support_matrix;

namespace {

struct Options {
  std::string page;
  std::string results;
  std::string dir;
  std::vector<std::string> kinds;
  std::vector<std::string> ids;
  std::vector<std::string> marches;
  unsigned jobs = 0;
  std::string known;
  std::string from_results;
  int resume_at = 0;
  bool slice = false;
  bool keep = false;
};

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "support_matrix: " << arg << " needs a value\n";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--page") {
      if (!value(o.page)) return false;
    } else if (arg == "--results") {
      if (!value(o.results)) return false;
    } else if (arg == "--dir") {
      if (!value(o.dir)) return false;
    } else if (arg == "--kinds") {
      if (!value(text)) return false;
      o.kinds = SplitCommas(text);
    } else if (arg == "--models") {
      if (!value(text)) return false;
      o.ids = SplitCommas(text);
    } else if (arg == "--marches") {
      if (!value(text)) return false;
      o.marches = SplitCommas(text);
    } else if (arg == "--from-results") {
      if (!value(o.from_results)) return false;
    } else if (arg == "--resume-at") {
      if (!value(text)) return false;
      o.resume_at = std::stoi(text);
    } else if (arg == "--known") {
      if (!value(o.known)) return false;
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--jobs") {
      if (!value(text)) return false;
      o.jobs = static_cast<unsigned>(std::stoul(text));
    } else if (arg == "--slice") {
      o.slice = true;
    } else {
      std::cerr << "support_matrix: unknown option " << arg
                << "\nusage: support_matrix [--page FILE] [--results FILE] [--jobs N] [--kinds a,b] [--slice] "
                   "[--models \"kind p1,kind r2\"] [--marches a,b] [--dir DIR] [--keep] [--known FILE] [--from-results "
                   "FILE]\n";
      return false;
    }
  }
  return true;
}

// One result line: ordinal, march index, verdict, text with its newlines escaped.
const sm::Verdict kVerdicts[] = {sm::Verdict::kSupported, sm::Verdict::kRefused, sm::Verdict::kFinding,
                                 sm::Verdict::kNotBuilt};

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// A judgement's approximation warnings as one field: the lines joined by line ends, escaped.
std::string WarningsField(const std::vector<std::string>& warnings) {
  std::string joined;
  for (const std::string& w : warnings) joined += (joined.empty() ? "" : "\n") + w;
  return Escaped(joined);
}

std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[++i];
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The lines of a joined warnings field.
std::vector<std::string> WarningLines(const std::string& joined) {
  std::vector<std::string> lines;
  std::istringstream in(joined);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The phase of a run that makes models of `role`.
int PhaseOf(sm::Role role) {
  switch (role) {
    case sm::Role::kBase:
    case sm::Role::kOneFactor:
      return 1;
    case sm::Role::kPair:
    case sm::Role::kSample:
      return 2;
    case sm::Role::kTwoFactor:
      return 3;
    case sm::Role::kBoundary:
      return 4;
  }
  return 4;
}

const sm::Kind* KindNamed(const std::string& name) {
  for (const sm::Kind& kind : sm::Kinds()) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

// A model of a results line: its id ("<kind> base", "<kind> o3", ...), its march and its axis
// values ("a=x b=y", a value holding spaces running to the next "<axis>=").
bool ModelOfLine(const std::string& id, const std::string& march, const std::string& described,
                 sm::MatrixModel& model) {
  const std::size_t space = id.rfind(' ');
  if (space == std::string::npos) return false;
  model.kind = KindNamed(id.substr(0, space));
  if (model.kind == nullptr) return false;
  const std::string tag = id.substr(space + 1);
  // A boundary form's model is the form's: its kind holds the bound's values beside the kind's own.
  if (tag != "base" && tag.size() > 1 && tag[0] == 'b') {
    const std::size_t ordinal = std::stoul(tag.substr(1));
    if (ordinal == 0 || (ordinal - 1) / 2 >= sm::BoundaryForms().size()) return false;
    const auto both = sm::BoundaryModels((ordinal - 1) / 2);
    model = ordinal % 2 == 1 ? both.first : both.second;
    model.march = march;
    return model.kind->name == id.substr(0, space) && model.Describe() == described;
  }
  static const std::map<char, sm::Role> kRoles = {
      {'o', sm::Role::kOneFactor}, {'p', sm::Role::kPair}, {'r', sm::Role::kSample}, {'t', sm::Role::kTwoFactor}};
  if (tag == "base") {
    model.role = sm::Role::kBase;
  } else if (tag.size() > 1 && kRoles.count(tag[0]) != 0) {
    model.role = kRoles.at(tag[0]);
    model.ordinal = std::stoul(tag.substr(1));
    if (model.role != sm::Role::kOneFactor) model.march = march;
  } else {
    return false;
  }
  std::vector<std::pair<std::string, std::string>> values;
  std::istringstream words(described);
  for (std::string word; words >> word;) {
    const std::size_t eq = word.find('=');
    const bool starts =
        eq != std::string::npos && std::any_of(model.kind->axes.begin(), model.kind->axes.end(),
                                               [&](const sm::Axis& a) { return a.name == word.substr(0, eq); });
    if (starts) {
      values.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    } else if (!values.empty()) {
      values.back().second += " " + word;
    } else {
      return false;
    }
  }
  if (values.size() != model.kind->axes.size()) return false;
  model.index.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const sm::Axis& axis = model.kind->axes[i];
    const auto at = std::find(axis.values.begin(), axis.values.end(), values[i].second);
    if (values[i].first != axis.name || at == axis.values.end()) return false;
    model.index.push_back(static_cast<std::size_t>(at - axis.values.begin()));
  }
  if (model.role == sm::Role::kOneFactor) {
    // Its axis is the one the generator varied: the model of the same number and values.
    const std::vector<sm::MatrixModel> first = sm::OneFactorModels(*model.kind);
    const auto same = std::find_if(first.begin(), first.end(), [&](const sm::MatrixModel& m) {
      return m.role == model.role && m.ordinal == model.ordinal && m.index == model.index;
    });
    if (same == first.end()) return false;
    model.varied = same->varied;
  }
  return true;
}

// The entries of a --results file, their models kept in `models`.
bool ReadResults(const std::string& path, std::deque<std::vector<sm::MatrixModel>>& phases,
                 std::vector<sm::Entry>& entries) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "support_matrix: cannot read " << path << "\n";
    return false;
  }
  std::vector<sm::MatrixModel>& models = phases.emplace_back();
  std::vector<std::tuple<std::string, sm::Verdict, std::string, std::vector<std::string>>> judged;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    // The text and the approximation warnings may be empty; a file of an older run has no warnings.
    if (fields.size() == 4) fields.emplace_back();
    if (fields.size() == 5) fields.emplace_back();
    sm::MatrixModel model;
    const auto verdict = std::find_if(std::begin(kVerdicts), std::end(kVerdicts), [&](sm::Verdict v) {
      return fields.size() == 6 && fields[2] == sm::VerdictName(v);
    });
    if (fields.size() != 6 || verdict == std::end(kVerdicts) || !ModelOfLine(fields[0], fields[1], fields[3], model)) {
      std::cerr << path << ":" << number << ": not a result of this matrix\n";
      return false;
    }
    models.push_back(model);
    judged.emplace_back(fields[1], *verdict, Unescaped(fields[4]), WarningLines(Unescaped(fields[5])));
  }
  for (std::size_t i = 0; i < models.size(); ++i) {
    entries.push_back(
        {&models[i], std::get<0>(judged[i]), {std::get<1>(judged[i]), std::get<2>(judged[i]), std::get<3>(judged[i])}});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (options.jobs == 0) options.jobs = std::max(1u, std::thread::hardware_concurrency());
#ifdef QXDK_SOURCE_DIR
  if (options.known.empty())
    options.known = std::string(QXDK_SOURCE_DIR) + "/python/tests/data/support_matrix_known_findings.txt";
#endif
  const bool own_dir = options.dir.empty();
  if (own_dir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qxdk_support_matrix.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::cerr << "support_matrix: cannot make a folder " << pattern << "\n";
      return 2;
    }
    options.dir = pattern;
  } else {
    std::error_code error;
    std::filesystem::create_directories(options.dir, error);
    if (error) {
      std::cerr << "support_matrix: cannot make the folder " << options.dir << ": " << error.message() << "\n";
      return 2;
    }
  }

  // The kinds that run: those given, or those of the given models, or all.
  std::vector<std::string> kinds = options.kinds;
  for (const std::string& id : options.ids) {
    for (const sm::Kind& kind : sm::Kinds()) {
      if (id.rfind(kind.name + " ", 0) == 0 && id.find(' ', kind.name.size() + 1) == std::string::npos &&
          std::find(kinds.begin(), kinds.end(), kind.name) == kinds.end()) {
        kinds.push_back(kind.name);
      }
    }
  }
  const auto wanted = [&](const sm::MatrixModel& m, int phase) {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), m.kind->name) == kinds.end()) return false;
    // The first phase runs whole for the later ones to be made from it.
    if (phase == 1 || options.ids.empty()) return true;
    return std::find(options.ids.begin(), options.ids.end(), m.Id()) != options.ids.end();
  };
  const std::vector<std::string> marches = options.marches.empty() ? sm::Marches() : options.marches;

  // Each phase's models stay where they are, for the entries point at them.
  std::deque<std::vector<sm::MatrixModel>> phases;
  std::vector<sm::Entry> entries;
  const auto start = std::chrono::steady_clock::now();
  int first_phase = 1;
  const int last_phase = !options.from_results.empty() && options.resume_at == 0 ? 0 : options.slice ? 1 : 4;
  if (!options.from_results.empty()) {
    if (options.from_results == options.results) {
      std::cerr << "support_matrix: --results would write over --from-results\n";
      return 2;
    }
    if (!ReadResults(options.from_results, phases, entries)) return 2;
    if (options.resume_at != 0) {
      if (options.resume_at < 2 || options.resume_at > 4) {
        std::cerr << "support_matrix: --resume-at takes 2, 3 or 4\n";
        return 2;
      }
      first_phase = options.resume_at;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const sm::Entry& e) { return PhaseOf(e.model->role) >= first_phase; }),
                    entries.end());
    }
  }
  for (int phase = first_phase; phase <= last_phase; ++phase) {
    std::vector<sm::MatrixModel> all =
        phase == 1 ? (options.slice ? sm::Slice() : sm::FirstPhase()) : sm::NextPhase(phase, entries);
    std::vector<sm::MatrixModel>& models = phases.emplace_back();
    for (sm::MatrixModel& m : all) {
      if (wanted(m, phase)) models.push_back(std::move(m));
    }
    // The items: each model on each march, or on its own march.
    std::vector<std::pair<std::size_t, std::string>> items;
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (models[i].march.empty()) {
        for (const std::string& march : marches) items.emplace_back(i, march);
      } else if (std::find(marches.begin(), marches.end(), models[i].march) != marches.end()) {
        items.emplace_back(i, models[i].march);
      }
    }
    std::cout << "support matrix, phase " << phase << ": " << models.size() << " models, " << items.size()
              << " (model, march) pairs, " << options.jobs << " workers" << std::endl;
    if (items.empty()) continue;

    // The workers take the items one at a time from a counter they share, so that a few slow
    // models do not hold one worker's share back; each writes its results to a file of its own as
    // it goes.
    void* shared =
        mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::cerr << "support_matrix: cannot map the workers' counter\n";
      return 2;
    }
    auto* next = new (shared) std::atomic<std::size_t>(0);
    std::vector<pid_t> workers;
    for (unsigned k = 0; k < options.jobs; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        const std::string folder = options.dir + "/w" + std::to_string(k);
        std::filesystem::create_directories(folder);
        std::ofstream out(options.dir + "/results_" + std::to_string(k) + ".txt");
        for (std::size_t item = next->fetch_add(1); item < items.size(); item = next->fetch_add(1)) {
          const sm::Judgement j = sm::Judge(models[items[item].first], items[item].second, folder);
          out << item << "\t" << static_cast<int>(j.verdict) << "\t" << Escaped(j.text) << "\t"
              << WarningsField(j.approximations) << std::endl;
          if (!options.keep) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
          }
        }
        std::_Exit(0);
      }
      workers.push_back(pid);
    }
    for (const pid_t pid : workers) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    munmap(shared, sizeof(std::atomic<std::size_t>));

    std::vector<sm::Entry> judged(items.size());
    std::vector<bool> seen(items.size(), false);
    for (unsigned k = 0; k < options.jobs; ++k) {
      const std::string path = options.dir + "/results_" + std::to_string(k) + ".txt";
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string item_text, verdict_text, text, warnings;
        std::getline(fields, item_text, '\t');
        std::getline(fields, verdict_text, '\t');
        std::getline(fields, text, '\t');
        std::getline(fields, warnings);
        const std::size_t item = std::stoul(item_text);
        judged[item] = {
            &models[items[item].first],
            items[item].second,
            {static_cast<sm::Verdict>(std::stoi(verdict_text)), Unescaped(text), WarningLines(Unescaped(warnings))}};
        seen[item] = true;
      }
      in.close();
      std::filesystem::remove(path);
    }
    for (std::size_t item = 0; item < items.size(); ++item) {
      if (!seen[item]) {
        judged[item] = {&models[items[item].first],
                        items[item].second,
                        {sm::Verdict::kFinding, "the worker ended before it judged this model"}};
      }
    }
    entries.insert(entries.end(), judged.begin(), judged.end());
  }

  std::string known_errors;
  const std::map<std::string, std::string> known =
      options.known.empty() ? std::map<std::string, std::string>{} : sm::ReadKnownFindings(options.known, known_errors);
  if (!known_errors.empty()) std::cerr << "support_matrix: " << known_errors;
  int unknown = 0;
  std::map<sm::Verdict, int> counts;
  std::ofstream results;
  if (!options.results.empty()) results.open(options.results);
  for (const sm::Entry& e : entries) {
    ++counts[e.judgement.verdict];
    if (results.is_open()) {
      results << e.model->Id() << "\t" << e.march << "\t" << sm::VerdictName(e.judgement.verdict) << "\t"
              << e.model->Describe() << "\t" << Escaped(e.judgement.text) << "\t"
              << WarningsField(e.judgement.approximations) << "\n";
    }
    // A boundary form that does not end as its side of the bound must is a finding of its own.
    const std::string miss = sm::BoundaryMiss(*e.model, e.judgement);
    if (!miss.empty() && e.judgement.verdict != sm::Verdict::kFinding &&
        e.judgement.verdict != sm::Verdict::kNotBuilt) {
      const bool listed = known.count(e.model->Id() + " " + e.march) != 0;
      unknown += listed ? 0 : 1;
      std::cout << "\n== boundary" << (listed ? " (known)" : "") << ": " << e.model->Id() << " " << e.march << " ("
                << e.model->Describe() << ")\n"
                << miss << std::endl;
    }
    if (e.judgement.verdict == sm::Verdict::kFinding || e.judgement.verdict == sm::Verdict::kNotBuilt) {
      const bool listed = known.count(e.model->Id() + " " + e.march) != 0;
      unknown += listed ? 0 : 1;
      std::cout << "\n== " << sm::VerdictName(e.judgement.verdict) << (listed ? " (known)" : "") << ": "
                << e.model->Id() << " " << e.march << " (" << e.model->Describe() << ")\n"
                << e.judgement.text << std::endl;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The models judged: a one-factor model once for all its marches, the others each on its own.
  std::set<std::string> per_kind;
  std::set<std::string> judged_models;
  for (const sm::Entry& e : entries) {
    per_kind.insert(e.model->kind->name);
    judged_models.insert(e.model->Id() + " " + e.model->march);
  }
  const std::size_t model_count = judged_models.size();
  const std::size_t supported = static_cast<std::size_t>(counts[sm::Verdict::kSupported]);
  std::ostringstream summary;
  summary << "The run: " << model_count << " models of " << per_kind.size() << " layer kinds, " << marches.size()
          << " marches, " << entries.size() << " (model, march) pairs: " << supported << " supported ("
          << (entries.empty() ? 0 : supported * 100 / entries.size()) << "%), " << counts[sm::Verdict::kRefused]
          << " refused by name, " << counts[sm::Verdict::kFinding] << " at fault, " << counts[sm::Verdict::kNotBuilt]
          << " not built by the module.";
  std::cout << "\n" << summary.str() << "\n";
  for (const std::string& march : marches) {
    std::map<sm::Verdict, int> m;
    for (const sm::Entry& e : entries) {
      if (e.march == march) ++m[e.judgement.verdict];
    }
    std::cout << "  " << march << ": " << m[sm::Verdict::kSupported] << " supported, " << m[sm::Verdict::kRefused]
              << " refused, " << m[sm::Verdict::kFinding] << " at fault\n";
  }
  std::cout << "  " << static_cast<int>(seconds) << " s" << std::endl;
  if (!options.page.empty()) {
    std::ofstream page(options.page);
    page << sm::SupportPage(entries, summary.str());
    if (!page) {
      std::cerr << "support_matrix: cannot write " << options.page << "\n";
      return 2;
    }
    std::cout << "wrote " << options.page << std::endl;
  }
  if (unknown != 0) std::cout << unknown << " models at fault or not built are not among the known findings\n";
  if (!options.keep) {
    if (own_dir) {
      std::filesystem::remove_all(options.dir);
    } else {
      for (unsigned k = 0; k < options.jobs; ++k) std::filesystem::remove_all(options.dir + "/w" + std::to_string(k));
    }
  }
  return unknown == 0 ? 0 : 1;
}
