// Runs the whole support matrix (`make support-matrix`) in worker processes, phase by phase: the
// one-factor models of every kind on every march, then each march's pair cover and sample, then
// the two-factor models of the refused cover models; writes the page of what each march supports
// and prints the figures and every finding. It exits with 1 when a model ends at fault or is not
// built and is not listed in the known findings (--known, by default the source tree's list).
//
//   python_support_matrix [--page docs/support.md] [--jobs N] [--kinds a,b] [--slice] [--dir DIR]
//                         [--results FILE] [--models "kind p1,kind r2"] [--marches a,b] [--keep]
//                         [--known FILE]
//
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
#include <sstream>
#include <string>
#include <thread>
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
                   "[--models \"kind p1,kind r2\"] [--marches a,b] [--dir DIR] [--keep] [--known FILE]\n";
      return false;
    }
  }
  return true;
}

// One result line: ordinal, march index, verdict, text with its newlines escaped.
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
  const int last_phase = options.slice ? 1 : 3;
  for (int phase = 1; phase <= last_phase; ++phase) {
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
          out << item << "\t" << static_cast<int>(j.verdict) << "\t" << Escaped(j.text) << std::endl;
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
        std::string item_text, verdict_text, text;
        std::getline(fields, item_text, '\t');
        std::getline(fields, verdict_text, '\t');
        std::getline(fields, text);
        const std::size_t item = std::stoul(item_text);
        judged[item] = {&models[items[item].first],
                        items[item].second,
                        {static_cast<sm::Verdict>(std::stoi(verdict_text)), Unescaped(text)}};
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
              << e.model->Describe() << "\t" << Escaped(e.judgement.text) << "\n";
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

  std::map<const sm::Kind*, int> per_kind;
  std::size_t model_count = 0;
  for (const auto& models : phases) {
    model_count += models.size();
    for (const sm::MatrixModel& m : models) ++per_kind[m.kind];
  }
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
