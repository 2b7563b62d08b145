// Runs the whole support matrix (`make support-matrix`): every model of every kind on every march,
// in worker processes, then writes the page of what each march supports and prints the figures and
// every finding.
//
//   python_support_matrix [--page docs/support.md] [--jobs N] [--kinds a,b] [--slice] [--dir DIR]
//                         [--results FILE] [--models "kind p1,kind r2"] [--marches a,b] [--keep]
//
// --models and --marches run those alone (a finding again, say); --keep keeps each model's folder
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
                   "[--models \"kind p1,kind r2\"] [--marches a,b] [--dir DIR] [--keep]\n";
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

  std::vector<sm::MatrixModel> models = options.slice ? sm::Slice() : sm::Matrix();
  if (!options.kinds.empty()) {
    models.erase(std::remove_if(models.begin(), models.end(),
                                [&](const sm::MatrixModel& m) {
                                  return std::find(options.kinds.begin(), options.kinds.end(), m.kind->name) ==
                                         options.kinds.end();
                                }),
                 models.end());
  }
  if (!options.ids.empty()) {
    models.erase(std::remove_if(models.begin(), models.end(),
                                [&](const sm::MatrixModel& m) {
                                  return std::find(options.ids.begin(), options.ids.end(), m.Id()) == options.ids.end();
                                }),
                 models.end());
  }
  const std::vector<std::string> marches = options.marches.empty() ? sm::Marches() : options.marches;
  const std::size_t items = models.size() * marches.size();
  std::cout << "support matrix: " << models.size() << " models on " << marches.size() << " marches (" << items
            << " pairs), " << options.jobs << " workers" << std::endl;
  const auto start = std::chrono::steady_clock::now();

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
      for (std::size_t item = next->fetch_add(1); item < items; item = next->fetch_add(1)) {
        const sm::MatrixModel& model = models[item / marches.size()];
        const std::string& march = marches[item % marches.size()];
        const sm::Judgement j = sm::Judge(model, march, folder);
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

  std::vector<sm::Entry> entries(items);
  std::vector<bool> judged(items, false);
  for (unsigned k = 0; k < options.jobs; ++k) {
    std::ifstream in(options.dir + "/results_" + std::to_string(k) + ".txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string item_text, verdict_text, text;
      std::getline(fields, item_text, '\t');
      std::getline(fields, verdict_text, '\t');
      std::getline(fields, text);
      const std::size_t item = std::stoul(item_text);
      entries[item] = {&models[item / marches.size()],
                       marches[item % marches.size()],
                       {static_cast<sm::Verdict>(std::stoi(verdict_text)), Unescaped(text)}};
      judged[item] = true;
    }
  }
  std::map<sm::Verdict, int> counts;
  std::ofstream results;
  if (!options.results.empty()) results.open(options.results);
  for (std::size_t item = 0; item < items; ++item) {
    if (!judged[item]) {
      entries[item] = {&models[item / marches.size()],
                       marches[item % marches.size()],
                       {sm::Verdict::kFinding, "the worker ended before it judged this model"}};
    }
    const sm::Entry& e = entries[item];
    ++counts[e.judgement.verdict];
    if (results.is_open()) {
      results << e.model->Id() << "\t" << e.march << "\t" << sm::VerdictName(e.judgement.verdict) << "\t"
              << e.model->Describe() << "\t" << Escaped(e.judgement.text) << "\n";
    }
    if (e.judgement.verdict == sm::Verdict::kFinding || e.judgement.verdict == sm::Verdict::kNotBuilt) {
      std::cout << "\n== " << sm::VerdictName(e.judgement.verdict) << ": " << e.model->Id() << " " << e.march << " ("
                << e.model->Describe() << ")\n"
                << e.judgement.text << std::endl;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::map<const sm::Kind*, int> per_kind;
  for (const sm::MatrixModel& m : models) ++per_kind[m.kind];
  std::ostringstream summary;
  summary << "The run: " << models.size() << " models of " << per_kind.size() << " layer kinds, " << marches.size()
          << " marches, " << items << " (model, march) pairs: " << counts[sm::Verdict::kSupported] << " supported, "
          << counts[sm::Verdict::kRefused] << " refused by name, " << counts[sm::Verdict::kFinding] << " at fault, "
          << counts[sm::Verdict::kNotBuilt] << " not built by the module.";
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
  if (!options.keep) {
    if (own_dir) {
      std::filesystem::remove_all(options.dir);
    } else {
      for (unsigned k = 0; k < options.jobs; ++k) {
        std::filesystem::remove_all(options.dir + "/w" + std::to_string(k));
        std::filesystem::remove(options.dir + "/results_" + std::to_string(k) + ".txt");
      }
    }
  }
  return counts[sm::Verdict::kFinding] + counts[sm::Verdict::kNotBuilt] == 0 ? 0 : 1;
}
