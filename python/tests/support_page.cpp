// The page of a support-matrix run: per layer kind and march, how many models compiled and gave
// their values, which axis values they held, and what the refusals said, in their own words.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "python/tests/support_matrix.h"

namespace qxir_helper::support_matrix {

namespace {

// A refusal with its numbers and quoted names blanked: refusals that differ only in a count or a
// size fall into one group.
std::string RefusalGroup(const std::string& message) {
  std::string group;
  bool in_number = false;
  for (const char c : message) {
    if (c >= '0' && c <= '9') {
      if (!in_number) group += '#';
      in_number = true;
      continue;
    }
    in_number = false;
    group += c;
  }
  return group;
}

std::string MarkdownCell(std::string text) {
  std::string cell;
  for (const char c : text) {
    if (c == '|') {
      cell += "\\|";
    } else if (c == '\n' || c == '\r') {
      cell += ' ';
    } else {
      cell += c;
    }
  }
  return cell;
}

std::string Anchor(const std::string& name) {
  std::string anchor;
  for (const char c : name) anchor += c == ' ' ? '-' : c;
  return anchor;
}

struct MarchTally {
  int models = 0;
  int supported = 0;
  int refused = 0;
  int findings = 0;
  int not_built = 0;
  // Per axis, the values some supported model held, and the values seen at all.
  std::map<std::size_t, std::set<std::size_t>> supported_values;
  std::map<std::size_t, std::set<std::size_t>> seen_values;
  // Refusal group -> its messages (verbatim) and how many models it refused.
  std::map<std::string, std::pair<std::set<std::string>, int>> refusals;
  std::vector<const Entry*> finding_entries;
};

// An axis's values in the kind's order, those of `values` alone.
std::string ValueList(const Axis& axis, const std::set<std::size_t>& values) {
  std::string text;
  for (std::size_t v = 0; v < axis.values.size(); ++v) {
    if (values.count(v) != 0) text += (text.empty() ? "" : ", ") + axis.values[v];
  }
  return text;
}

}  // namespace

std::string SupportPage(const std::vector<Entry>& entries, const std::string& run_summary) {
  // kind -> march -> tally, in the table's order.
  std::map<const Kind*, std::map<std::string, MarchTally>> tallies;
  for (const Entry& e : entries) {
    MarchTally& t = tallies[e.model->kind][e.march];
    ++t.models;
    const std::vector<std::size_t>& index = e.model->index;
    switch (e.judgement.verdict) {
      case Verdict::kSupported:
        ++t.supported;
        for (std::size_t a = 0; a < index.size(); ++a) t.supported_values[a].insert(index[a]);
        break;
      case Verdict::kRefused: {
        ++t.refused;
        auto& group = t.refusals[RefusalGroup(e.judgement.text)];
        if (group.first.size() < 3) group.first.insert(e.judgement.text);
        ++group.second;
        break;
      }
      case Verdict::kFinding:
        ++t.findings;
        t.finding_entries.push_back(&e);
        break;
      case Verdict::kNotBuilt:
        ++t.not_built;
        break;
    }
    if (e.judgement.verdict != Verdict::kNotBuilt) {
      for (std::size_t a = 0; a < index.size(); ++a) t.seen_values[a].insert(index[a]);
    }
  }

  std::ostringstream page;
  page << "# Supported layers\n\n"
       << "This page is written by `make support-matrix` from one run of the support matrix\n"
       << "(`python/tests/support_matrix_kinds.cpp`): for every layer kind, models built with the Python module\n"
       << "whose forms cover every pair of values of two of the kind's axes, plus a seeded sample; each model\n"
       << "checked and compiled by qxdk-cc at -O0 and -O3 for each march, run on qxdk-sim and compared with\n"
       << "qxdk-pred. \"Supported\" counts the models that compiled at both levels and gave the reference's\n"
       << "values; the values listed beside it are those such models held. The limits are the refusals'\n"
       << "own words (numbers that differ from model to model stand as #), each with the number of models it\n"
       << "refused. Nothing on this page is written by hand.\n\n"
       << run_summary << "\n\n";

  const std::vector<std::string>& marches = Marches();
  page << "| layer kind |";
  for (const std::string& m : marches) page << " " << m << " |";
  page << "\n|---|";
  for (std::size_t i = 0; i < marches.size(); ++i) page << "---|";
  page << "\n";
  for (const Kind& kind : Kinds()) {
    const auto found = tallies.find(&kind);
    if (found == tallies.end()) continue;
    page << "| [" << kind.name << "](#" << Anchor(kind.name) << ") |";
    for (const std::string& m : marches) {
      const auto t = found->second.find(m);
      if (t == found->second.end()) {
        page << " |";
        continue;
      }
      page << " " << t->second.supported << " of " << t->second.models;
      if (t->second.findings != 0) page << " (" << t->second.findings << " at fault)";
      page << " |";
    }
    page << "\n";
  }

  for (const Kind& kind : Kinds()) {
    const auto found = tallies.find(&kind);
    if (found == tallies.end()) continue;
    page << "\n## " << kind.name << "\n\n" << kind.summary << ". Axes: ";
    for (std::size_t a = 0; a < kind.axes.size(); ++a) {
      page << (a == 0 ? "" : "; ") << "`" << kind.axes[a].name << "` ";
      for (std::size_t v = 0; v < kind.axes[a].values.size(); ++v)
        page << (v == 0 ? "" : ", ") << kind.axes[a].values[v];
    }
    page << ".\n";
    for (const std::string& m : marches) {
      const auto it = found->second.find(m);
      if (it == found->second.end()) continue;
      const MarchTally& t = it->second;
      page << "\n### " << kind.name << " on " << m << "\n\n";
      page << "Supported: " << t.supported << " of " << t.models << " models";
      if (t.refused != 0) page << "; refused by name: " << t.refused;
      if (t.findings != 0) page << "; at fault: " << t.findings;
      if (t.not_built != 0) page << "; not built by the module: " << t.not_built;
      page << ".\n";
      if (t.supported != 0) {
        page << "\n| axis | values of supported models | values of none |\n|---|---|---|\n";
        for (std::size_t a = 0; a < kind.axes.size(); ++a) {
          std::set<std::size_t> never;
          const auto seen = t.seen_values.find(a);
          const auto sup = t.supported_values.find(a);
          if (seen != t.seen_values.end()) {
            for (const std::size_t v : seen->second) {
              if (sup == t.supported_values.end() || sup->second.count(v) == 0) never.insert(v);
            }
          }
          page << "| `" << kind.axes[a].name << "` | "
               << (sup == t.supported_values.end() ? "" : ValueList(kind.axes[a], sup->second)) << " | "
               << ValueList(kind.axes[a], never) << " |\n";
        }
      }
      if (!t.refusals.empty()) {
        // The most frequent limits first.
        std::vector<std::pair<int, std::string>> order;
        for (const auto& [group, refusal] : t.refusals) order.emplace_back(-refusal.second, group);
        std::sort(order.begin(), order.end());
        page << "\nLimits (refusals):\n\n";
        for (const auto& [count, group] : order) {
          const auto& messages = t.refusals.at(group).first;
          page << "- " << -count << (count == -1 ? " model: " : " models: ");
          bool first = true;
          for (const std::string& message : messages) {
            page << (first ? "" : "; ") << "\"" << MarkdownCell(message) << "\"";
            first = false;
          }
          page << "\n";
        }
      }
      if (!t.finding_entries.empty()) {
        page << "\nAt fault (compiled, then stopped or gave other values):\n\n";
        for (const Entry* e : t.finding_entries) {
          std::string first_line = e->judgement.text.substr(0, e->judgement.text.find('\n'));
          page << "- " << e->model->Id() << " (" << e->model->Describe() << "): " << MarkdownCell(first_line) << "\n";
        }
      }
    }
  }
  return page.str();
}

}  // namespace qxir_helper::support_matrix
