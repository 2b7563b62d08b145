// The page of a support-matrix run: per layer kind and march, the values that work alone on the
// base form, the refusal of each one that does not, the pairs refused together, every refusal in
// its own words, the forms that compile with an approximation warning and the evidence.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "march/interface/march_name.h"
#include "march/interface/support_rules.h"
#include "python/tests/support_matrix.h"

namespace qxir_helper::support_matrix {

namespace {

// A refusal with its numbers and quoted names blanked: refusals that differ only in a count or a
// size fall into one group.
std::string RefusalGroup(const std::string& message) {
  // Each run of digits becomes a single #, so "size 128 over 64" turns into "size # over #" and
  // falls in with "size 96 over 32". The result is used as a map key; the page prints the messages
  // themselves.
  std::string group;
  bool in_number = false;
  for (const char c : message) {
    if (c >= '0' && c <= '9') {
      if (!in_number) group += '#';
      in_number = true;
      continue;
    }
    // A character that is no digit ends the run, so "2,4" gives "#,#": lists of different length
    // stay in different groups.
    in_number = false;
    group += c;
  }
  return group;
}

// Makes text fit one table cell: a bare pipe would start a new column and a line break would end
// the row. The same escaping serves the bullet lists, where a break would end the item.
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

// Builds the link target that the table at the top of the page uses for a kind's heading: "a b"
// becomes "a-b", and characters other than spaces stay as they are.
std::string Anchor(const std::string& name) {
  std::string anchor;
  for (const char c : name) anchor += c == ' ' ? '-' : c;
  return anchor;
}

// What a kind's models ended with on one march.
struct MarchTally {
  // Every entry counts here and under one verdict. Refused models have no counter of their own;
  // their number is the sum of the counts in refusals.
  int models = 0;
  int supported = 0;
  int findings = 0;
  int not_built = 0;
  std::map<Role, std::pair<int, int>> by_role;  // role -> (supported, models)
  // Null when the run did not judge the base form on this march. Like the other Entry pointers
  // here, it points into a vector local to SupportPage, which must not grow or move while the
  // tallies are in use.
  const Entry* base = nullptr;
  // Per axis and value other than the base's: its one-factor model's entry.
  std::map<std::pair<std::size_t, std::size_t>, const Entry*> alone;
  // Refusal group -> its messages (verbatim, a few) and how many models it refused.
  std::map<std::string, std::pair<std::set<std::string>, int>> refusals;
  // Holds the models that were not built as well as the findings, so its size is findings plus
  // not_built.
  std::vector<const Entry*> finding_entries;
  std::vector<const Entry*> refused_combined;  // refused models of two or more values off the base
  // (axis, value, axis, value) of the supported models of two values off the base.
  std::set<std::vector<std::size_t>> supported_pairs;
  // Rule name -> the models refused by it.
  std::map<std::string, int> by_rule;
  // The models that gave their values with a warning that the march computes a layer only
  // approximately.
  std::vector<const Entry*> approximate;
};

// Lists every two of a model's values off the base as (axis, value, axis, value), in the order
// OffBase gives them. Three values off the base give three pairs, two give one, and fewer give
// none, so a caller that takes element 0 must first know that there are two. The layout is also
// the key of supported_pairs and refused_pairs and has to stay the same in all of them.
std::vector<std::vector<std::size_t>> PairsOf(const MatrixModel& m) {
  const std::vector<std::size_t> off = m.OffBase();
  std::vector<std::vector<std::size_t>> pairs;
  for (std::size_t x = 0; x < off.size(); ++x) {
    for (std::size_t y = x + 1; y < off.size(); ++y)
      pairs.push_back({off[x], m.index[off[x]], off[y], m.index[off[y]]});
  }
  return pairs;
}

std::string Quoted(const std::string& message) { return "\"" + MarkdownCell(message) + "\""; }

// Takes positions, not names: axis is an index into kind.axes and value an index into that axis's
// values. Both must be in range, since neither is checked.
std::string ValueOf(const Kind& kind, std::size_t axis, std::size_t value) {
  return "`" + kind.axes[axis].name + "`=" + kind.axes[axis].values[value];
}

// The support rules of a kind on a march, each with its bound and how many of the run's models it
// refused; a refusal that names no rule stays in the refusals above alone.
std::string RulesSection(const std::string& kind, const std::string& march, const std::map<std::string, int>& counts) {
  const std::vector<const qxdk::SupportRule*> rules =
      qxdk::SupportRulesFor(kind, qxdk::GetMarchFromName(march.c_str()));
  // With no rules the section vanishes, heading included, and the caller can append the result
  // unconditionally.
  if (rules.empty()) return "";
  const Names& check_alone = ModelCheckAloneRules();
  // Rules are matched by name against the list of those that the model check alone applies; the
  // same test decides on the paragraph below and on the mark at each rule.
  const auto by_check_alone = [&](const qxdk::SupportRule* rule) {
    return std::find(check_alone.begin(), check_alone.end(), rule->name) != check_alone.end();
  };
  std::ostringstream out;
  out << "\nRules (what the compiler refuses on this march, from its table of support rules):\n\n";
  // The first generation's model check refuses more than its compile: a user who runs
  // qxdk-model-check first is told which rules it alone applies.
  if (std::any_of(rules.begin(), rules.end(), by_check_alone)) {
    out << "qxdk-cc runs the model check on the second generation only, so the rules marked \"refused by\n"
        << "qxdk-model-check alone\" are the model check's and not the compile's: qxdk-cc may compile their forms.\n"
        << "The matrix checks each form that qxdk-cc takes on velna and velna2 as qxdk-model-check does, and counts\n"
        << "a form the model check refuses as refused by its rule.\n\n";
  }
  for (const qxdk::SupportRule* rule : rules) {
    out << "- `" << rule->name << "`: " << rule->sentence;
    // The bound is asked for per march, as the optional may be empty; the rule then stands with
    // its sentence alone.
    const std::optional<int64_t> bound = qxdk::RuleBoundOn(*rule, qxdk::GetMarchFromName(march.c_str()));
    if (bound) out << " (bound " << *bound << ")";
    if (by_check_alone(rule)) out << "; refused by qxdk-model-check alone";
    // A rule that refused no model of this run is still listed, without a count, so the section
    // shows the whole table and not just the limits that were met.
    const auto count = counts.find(rule->name);
    if (count != counts.end()) out << "; refused " << count->second << (count->second == 1 ? " model" : " models");
    out << "\n";
  }
  return out.str();
}

// The forms of a kind on a march that compile with an approximation warning: each model, its
// values off the base, the largest error its warnings give and the warnings themselves.
std::string ApproximationSection(const std::vector<const Entry*>& approximate) {
  if (approximate.empty()) return "";
  std::ostringstream out;
  out << "\nCompiled with an approximation warning (the march computes a layer of the form only approximately;\n"
      << "its values were compared with the reference in the march's own arithmetic, as `qxdk-pred --march`\n"
      << "computes them):\n\n"
      << "| model | form | largest error | warning |\n|---|---|---|---|\n";
  for (const Entry* e : approximate) {
    // The row shows the maximum over all of the model's warnings, so errors of 1 and 3 give 3. A
    // warning from which no error can be read counts as 0 and does not lower the others.
    long long error = 0;
    std::string warnings;
    for (const std::string& warning : e->judgement.approximations) {
      error = std::max(error, ApproximationError(warning).value_or(0));
      warnings += (warnings.empty() ? "" : "; ") + Quoted(warning);
    }
    out << "| " << e->model->Id() << " | " << MarkdownCell(e->model->DescribeOffBase()) << " | " << error
        << (error == 1 ? " output unit" : " output units") << " | " << warnings << " |\n";
  }
  return out.str();
}

// Indexed by the integer value of Role, so the order must follow the enumerators. A role added
// there without a name here would read past the end of the array.
const char* const kRoleNames[] = {"base", "one factor", "pairs", "sample", "two factors", "boundary"};

// The boundary forms judged: per form and march, the inside and the outside model, and whether each
// ended as its side of the bound must.
std::string BoundarySection(const std::vector<Entry>& boundary) {
  if (boundary.empty()) return "";
  std::ostringstream out;
  out << "\n## Boundary forms\n\n"
      << "For each support rule whose bound the kinds' builders can form, the form just inside the bound and\n"
      << "the one just outside it, each judged as the models above: inside, it must give its values; outside,\n"
      << "it must be refused by that rule.\n\n"
      << "| rule | kind | march | inside | outside | holds |\n|---|---|---|---|---|---|\n";
  // Forms are numbered from 1 in pairs: an odd ordinal is the inside model and the next even one
  // its outside model. Ordinals 1 and 2 belong to form 0, and 3 and 4 to form 1, which is what
  // (ordinal - 1) / 2 yields for the odd one.
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    const Entry& in = boundary[i];
    // The outside model is reported in the row of its inside partner, so it gets no row of its own
    // here.
    if (in.model->ordinal % 2 == 0) continue;
    // The partner is searched for by march and ordinal because the same form may be judged on
    // several marches and the two entries need not be neighbours.
    const auto out_entry = std::find_if(boundary.begin(), boundary.end(), [&](const Entry& e) {
      return e.march == in.march && e.model->ordinal == in.model->ordinal + 1;
    });
    // The lookup is range-checked: an ordinal beyond the table of forms throws instead of giving a
    // wrong rule.
    const BoundaryForm& form = BoundaryForms().at((in.model->ordinal - 1) / 2);
    // An empty text means that the side ended as it must. The texts of both sides are gathered in
    // miss, and the last column says yes only if it is still empty at the end.
    std::string miss = BoundaryMiss(*in.model, in.judgement);
    std::string outside = "not judged";
    if (out_entry != boundary.end()) {
      const std::string out_miss = BoundaryMiss(*out_entry->model, out_entry->judgement);
      // The separator is added only when both sides missed, so one miss alone is not led or
      // followed by "; ".
      miss += (miss.empty() || out_miss.empty() ? "" : "; ") + out_miss;
      outside = form.axis + "=" + form.outside + ": " + VerdictName(out_entry->judgement.verdict);
    } else {
      // A missing partner counts as a miss, since a bound is shown to hold only when both of its
      // sides were judged.
      miss += (miss.empty() ? "" : "; ") + std::string("the outside form was not judged");
    }
    out << "| `" << form.rule << "` | " << form.kind << " | " << in.march << " | " << form.axis << "=" << form.inside
        << ": " << VerdictName(in.judgement.verdict) << " | " << outside << " | "
        << (miss.empty() ? "yes" : "no: " + MarkdownCell(miss)) << " |\n";
  }
  out << "\nThe rules with a bound that no form shows, and why:\n\n";
  // This list and the next come from fixed tables and not from the run's entries; they are printed
  // whenever the section is.
  for (const auto& [rule, why] : UnformedBounds()) out << "- `" << rule << "`: " << why << "\n";
  out << "\nThe rules without a bound whose sentence states a number that no form shows, and why:\n\n";
  for (const auto& [rule, why] : NumbersOfNoBound()) out << "- `" << rule << "`: " << why << "\n";
  return out.str();
}

}  // namespace

// Works in three passes: it splits off the boundary entries, tallies the rest by kind and march,
// then writes the sections per kind while filling the cells of the overview table. The table
// stands before the sections on the page but needs the counts found while writing them, so the
// parts are joined only at the end.
std::string SupportPage(const std::vector<Entry>& all_entries, const std::string& run_summary) {
  // The boundary forms have a section of their own; the rest is the matrix.
  std::vector<Entry> entries, boundary;
  // Entries are copied, and both vectors are complete after this loop. The tallies below keep
  // addresses of elements of entries, so nothing may be added to it from here on.
  for (const Entry& e : all_entries) (e.model->role == Role::kBoundary ? boundary : entries).push_back(e);
  // kind -> march -> tally.
  std::map<const Kind*, std::map<std::string, MarchTally>> tallies;
  for (const Entry& e : entries) {
    // Kinds are keyed by address: models of one kind must share one Kind object to land in one
    // tally. The tally is created at the first entry of a kind on a march.
    MarchTally& t = tallies[e.model->kind][e.march];
    ++t.models;
    auto& role = t.by_role[e.model->role];
    ++role.second;
    const std::vector<std::size_t> off = e.model->OffBase();
    if (e.model->role == Role::kBase) t.base = &e;
    if (e.model->role == Role::kOneFactor) {
      // The key is the varied axis and the value the model takes on it, the same pair of indices
      // by which the table of values that work alone looks it up.
      t.alone[{e.model->varied, e.model->index[e.model->varied]}] = &e;
    }
    switch (e.judgement.verdict) {
      case Verdict::kSupported:
        ++t.supported;
        ++role.first;
        if (!e.judgement.approximations.empty()) t.approximate.push_back(&e);
        // The test is on the number of values off the base and not on the role, so a sample model
        // that happens to have two also proves its pair.
        if (off.size() == 2) t.supported_pairs.insert(PairsOf(*e.model)[0]);
        break;
      case Verdict::kRefused: {
        auto& group = t.refusals[RefusalGroup(e.judgement.text)];
        // Up to three distinct messages are kept as examples of a group; the count below goes on
        // for every model. With sizes 8, 16, 32 and 64 refused in turn, the group shows the first
        // three and says 4 models.
        if (group.first.size() < 3) group.first.insert(e.judgement.text);
        ++group.second;
        if (off.size() >= 2) t.refused_combined.push_back(&e);
        // A refusal that matches no rule adds nothing here, so the counts by rule can sum to less
        // than the number of refused models.
        if (const qxdk::SupportRule* rule = qxdk::RuleOfRefusal(e.judgement.text, e.model->kind->name))
          ++t.by_rule[rule->name];
        break;
      }
      case Verdict::kFinding:
        ++t.findings;
        t.finding_entries.push_back(&e);
        break;
      case Verdict::kNotBuilt:
        ++t.not_built;
        // Listed beside the findings because the page reports both under "At fault"; the two
        // counters stay apart.
        t.finding_entries.push_back(&e);
        break;
    }
  }

  std::ostringstream page;
  page << "# Supported layers\n\n"
       << "This page is written by `make support-matrix` from one run of the support matrix\n"
       << "(`python/tests/support_matrix_kinds.cpp`); nothing on it is written by hand. Every model is built\n"
       << "with the Python module, checked and compiled by qxdk-cc at -O0 and -O3 for a march, run on qxdk-sim\n"
       << "and compared with qxdk-pred; it *gives its values* when it compiled at both levels and every output\n"
       << "equals the reference's.\n\n"
       << "**How to read it.** Each layer kind has a *base form*: a common, small form (its values are in bold\n"
       << "in the list of axes). On each march the base form and every other value of every axis alone on it\n"
       << "(one factor at a time) were judged: the table \"values that work alone\" lists the values whose model\n"
       << "gave its values, and \"refused alone\" each other value with the refusal that said no, in the\n"
       << "compiler's own words. Then every pair of two values that work alone met in some model of that march;\n"
       << "a refused one was taken apart into the base with two of its values at a time, and \"pairs refused\n"
       << "together\" lists the pairs refused so. A form is supported when each of its values works alone and\n"
       << "no two of them are listed as refused together. The refusals list every limit met, the numbers that\n"
       << "differ from model to model standing as #, each with how many models it refused. The evidence counts\n"
       << "the models that ran to their values. The rules are the compiler's own table of what it refuses on\n"
       << "that march for that kind, each condition in one sentence with its bound, and how many of the run's\n"
       << "models its refusal stopped. A model that gives its values with a compile warning that the march\n"
       << "computes a layer only approximately is listed with the largest error that the warning gives: its\n"
       << "values are those of the reference in the march's own arithmetic, not the exact ones.\n\n"
       << run_summary << "\n\n";

  const std::vector<std::string>& marches = Marches();
  // The overview: per kind and march, the values that work alone and the pairs refused together.
  std::map<const Kind*, std::map<std::string, std::string>> cells;
  // Collected apart from page, since the overview table has to be written before this text and is
  // known only after it.
  std::ostringstream sections;
  const std::vector<const Kind*> kinds = KindsOf(entries);
  for (const Kind* kind_of : kinds) {
    const Kind& kind = *kind_of;
    // The iterator is dereferenced below without a test for end, which relies on KindsOf naming
    // only kinds that have an entry in the list from which the tallies were made.
    const auto found = tallies.find(&kind);
    const std::vector<std::size_t> base = BaseIndex(kind);
    sections << "\n## " << kind.name << "\n\n" << kind.summary << ". Axes (the base form in bold): ";
    // Counts the base's own values too: axes of 3 and 4 values give 7. The count of working values
    // includes them as well, so a kind with no limits reads "7 of 7".
    std::size_t value_count = 0;
    for (std::size_t a = 0; a < kind.axes.size(); ++a) {
      sections << (a == 0 ? "" : "; ") << "`" << kind.axes[a].name << "` ";
      for (std::size_t v = 0; v < kind.axes[a].values.size(); ++v) {
        const std::string& value = kind.axes[a].values[v];
        sections << (v == 0 ? "" : ", ") << (v == base[a] ? "**" + value + "**" : value);
      }
      value_count += kind.axes[a].values.size();
    }
    sections << ".\n";
    for (const std::string& m : marches) {
      const auto it = found->second.find(m);
      // A march without models of this kind gets no section, and its cell in the overview table
      // stays blank.
      if (it == found->second.end()) continue;
      const MarchTally& t = it->second;
      sections << "\n### " << kind.name << " on " << m << "\n\n";
      // Governs the table below and the wording of the overview cell. It is false both for a base
      // that was not judged and for one with another verdict than supported.
      const bool base_works = t.base != nullptr && t.base->judgement.verdict == Verdict::kSupported;
      if (t.base == nullptr) {
        sections << "The base form was not judged.";
      } else if (base_works) {
        sections << "The base form gives its values.";
      } else {
        // Only the first line of the text is shown. Without a line break find returns npos and
        // substr takes the whole text.
        sections << "The base form is " << VerdictName(t.base->judgement.verdict) << ": "
                 << Quoted(t.base->judgement.text.substr(0, t.base->judgement.text.find('\n'))) << ".";
      }
      sections << " Evidence: " << t.supported << " of " << t.models << " models ran to their values (";
      bool first = true;
      // The map is ordered by Role, so the roles appear in enumerator order, and a role without
      // models on this march is left out.
      for (const auto& [role, counts] : t.by_role) {
        sections << (first ? "" : ", ") << kRoleNames[static_cast<int>(role)] << " " << counts.first << " of "
                 << counts.second;
        first = false;
      }
      sections << ").\n";

      // Alone: per axis, the values that work and the others with what said no.
      std::size_t working = 0;
      // On a refused base no value can work alone: the refusals below say what the models met.
      if (base_works) sections << "\n| axis | values that work alone | refused alone |\n|---|---|---|\n";
      // With a base that does not work the loop body does not run at all, so no rows follow the
      // missing table header and working stays 0.
      for (std::size_t a = 0; a < kind.axes.size() && base_works; ++a) {
        std::string works, refused;
        for (std::size_t v = 0; v < kind.axes[a].values.size(); ++v) {
          const std::string& value = kind.axes[a].values[v];
          // The base's value on every axis is judged by the base entry itself; another value needs
          // its one-factor model, and e stays null if the run has none.
          const Entry* e = v == base[a] ? t.base : nullptr;
          if (v != base[a]) {
            const auto at = t.alone.find({a, v});
            if (at != t.alone.end()) e = at->second;
          }
          // A value the base cannot take alone names the value it was judged beside.
          std::string beside;
          // Some one-factor models carry a second value off the base because the varied one is not
          // possible without it. Naming it keeps the table from claiming that the value works on
          // the plain base.
          if (e != nullptr && v != base[a]) {
            for (const std::size_t k : e->model->OffBase()) {
              if (k != a) beside = " (beside " + ValueOf(kind, k, e->model->index[k]) + ")";
            }
          }
          // A value that works only beside another one counts as working too, with its companion
          // named in the cell.
          if (e != nullptr && e->judgement.verdict == Verdict::kSupported) {
            works += (works.empty() ? "" : ", ") + value + beside;
            ++working;
            continue;
          }
          std::string why;
          if (e == nullptr) {
            why = "not formed on the base (its shapes or the size budget rule it out)";
          } else if (v == base[a]) {
            why = "the base form";
          } else if (e->judgement.verdict == Verdict::kRefused) {
            why = Quoted(e->judgement.text);
          } else {
            // Findings and models that were not built give the model's id and the first line of
            // their text, while a refusal above is quoted in full.
            why = "at fault (" + e->model->Id() +
                  "): " + MarkdownCell(e->judgement.text.substr(0, e->judgement.text.find('\n')));
          }
          refused += (refused.empty() ? "" : "; ") + value + beside + ": " + why;
        }
        sections << "| `" << kind.axes[a].name << "` | " << works << " | " << refused << " |\n";
      }

      // Pairs refused together, and refused models that no pair of their values explains.
      std::vector<std::string> pairs, higher;
      // Gathered in a pass of its own because the entries come in run order: a model of three
      // values may stand before the pair that explains its refusal.
      std::set<std::vector<std::size_t>> refused_pairs;
      for (const Entry* e : t.refused_combined) {
        if (e->model->OffBase().size() == 2) refused_pairs.insert(PairsOf(*e->model)[0]);
      }
      for (const Entry* e : t.refused_combined) {
        const auto model_pairs = PairsOf(*e->model);
        // With one pair the model is that pair, so its refusal is reported directly. Larger models
        // go on to the checks below.
        if (model_pairs.size() == 1) {
          const auto& pr = model_pairs[0];
          pairs.push_back(ValueOf(kind, pr[0], pr[1]) + " with " + ValueOf(kind, pr[2], pr[3]) + ": " +
                          Quoted(e->judgement.text));
          continue;
        }
        // One refused pair is enough to explain a larger refusal. If A with B is refused, a
        // refused model of A, B and C is left out here, as the pair's own line already tells the
        // reader.
        const bool explained = std::any_of(model_pairs.begin(), model_pairs.end(),
                                           [&](const auto& pr) { return refused_pairs.count(pr) != 0; });
        if (explained) continue;
        // If every pair gave its values, the limit arises only from three or more values together.
        // Otherwise some pair has no supported model to show for it, and the line is marked so
        // that the reader does not draw that conclusion.
        const bool all_work = std::all_of(model_pairs.begin(), model_pairs.end(),
                                          [&](const auto& pr) { return t.supported_pairs.count(pr) != 0; });
        higher.push_back(e->model->Id() + " (" + e->model->DescribeOffBase() + ")" +
                         (all_work ? "" : ", not taken apart") + ": " + Quoted(e->judgement.text));
      }
      if (!pairs.empty()) {
        sections << "\nPairs refused together (each value works alone on the base):\n\n";
        for (const std::string& line : pairs) sections << "- " << line << "\n";
      }
      if (!higher.empty()) {
        sections << "\nRefused with more values together (each pair of them gives its values on the base, unless "
                    "marked as not taken apart):\n\n";
        for (const std::string& line : higher) sections << "- " << line << "\n";
      }
      if (!t.refusals.empty()) {
        // The most frequent limits first.
        std::vector<std::pair<int, std::string>> order;
        // Counts are negated so that the plain ascending sort puts the largest first: -5 comes
        // before -2. Groups of equal count follow in the order of their text, which keeps the page
        // the same from run to run.
        for (const auto& [group, refusal] : t.refusals) order.emplace_back(-refusal.second, group);
        std::sort(order.begin(), order.end());
        sections << "\nRefusals:\n\n";
        for (const auto& [count, group] : order) {
          const auto& messages = t.refusals.at(group).first;
          // The sign is turned back for printing, and -1 therefore stands for a single model.
          sections << "- " << -count << (count == -1 ? " model: " : " models: ");
          bool first_message = true;
          for (const std::string& message : messages) {
            sections << (first_message ? "" : "; ") << Quoted(message);
            first_message = false;
          }
          sections << "\n";
        }
      }
      sections << ApproximationSection(t.approximate);
      sections << RulesSection(kind.name, m, t.by_rule);
      if (!t.finding_entries.empty()) {
        sections << "\nAt fault (compiled, then stopped or gave other values; or not built):\n\n";
        for (const Entry* e : t.finding_entries) {
          const std::string first_line = e->judgement.text.substr(0, e->judgement.text.find('\n'));
          sections << "- " << e->model->Id() << " (" << e->model->DescribeOffBase() << "): " << MarkdownCell(first_line)
                   << "\n";
        }
      }
      std::string cell = base_works ? std::to_string(working) + " of " + std::to_string(value_count) + " values"
                                    : std::string("base refused");
      // Only the refusals of exactly two values enter the cell; those that need more values
      // together are found in the section alone.
      if (!pairs.empty())
        cell += ", " + std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair" : " pairs") + " refused";
      if (!t.approximate.empty()) cell += ", " + std::to_string(t.approximate.size()) + " approximate";
      if (t.findings + t.not_built != 0) cell += " (" + std::to_string(t.findings + t.not_built) + " at fault)";
      cells[&kind][m] = cell;
    }
  }

  page << "Each cell: on the base form, how many of the kind's axis values work alone, how many pairs of\n"
       << "them are refused together, and how many of the kind's models compile with an approximation warning\n"
       << "(the compile says that the march computes a layer only approximately, and its largest error).\n\n";
  page << "| layer kind |";
  for (const std::string& m : marches) page << " " << m << " |";
  page << "\n|---|";
  // One separator per march, after the one for the kind's name: the number must equal that of the
  // header's columns for the table to render.
  for (std::size_t i = 0; i < marches.size(); ++i) page << "---|";
  page << "\n";
  for (const Kind* kind : kinds) {
    const auto found = cells.find(kind);
    if (found == cells.end()) continue;
    page << "| [" << kind->name << "](#" << Anchor(kind->name) << ") |";
    for (const std::string& m : marches) {
      const auto cell = found->second.find(m);
      // A blank cell is still written for a march without a tally, or the later marches would
      // slide one column to the left.
      page << " " << (cell == found->second.end() ? "" : cell->second) << " |";
    }
    page << "\n";
  }
  // The sections already hold their headings and line breaks, so they are appended as they are,
  // with the boundary forms last.
  page << sections.str();
  page << BoundarySection(boundary);
  return page.str();
}

}  // namespace qxir_helper::support_matrix
