// The optimisation options of qxdk-cc: balance, -O level, the detailed switches and the cache.
#include <set>
#include <string>

#include "common/report.h"
#include "compiler/command_line_steps.h"

namespace qxdk {

namespace {

// The size test comes first because `text.size() - tail.size()` is unsigned and would wrap for a
// shorter text. A text equal to the tail matches too.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsLevelFlag(const std::string& name) {
  return name == "O0" || name == "O1" || name == "O2" || name == "O3" || name == "Om";
}

// Options are applied in the order of `occurrences()`, so a later one overrides an earlier one.
// Only --balance writes `balance_factor`: 30 followed by --fast leaves the factor at 30 but the
// mode at kBalanceMinCycles.
void ResolveBalance(const ParsedOptions& options, CompilerOptions& record) {
  for (const OptionOccurrence& o : options.occurrences()) {
    if (o.name == "fast") {
      record.balance_mode = kBalanceMinCycles;
    } else if (o.name == "ddr") {
      record.balance_mode = kBalanceMinDdrAccess;
    } else if (o.name == "balance") {
      const uint32_t factor = ParsedOptions::ToUnsigned32(o.value);
      if (factor > 100) ReportErrorAndExit("invalid balance factor ", factor, ", should be within [0, 100]");
      record.balance_factor = factor;
      // The two ends of the range are the pure modes, the same ones that --ddr and --fast select.
      // Only 1 to 99 gives kBalanceFactor.
      record.balance_mode = factor == 0 ? kBalanceMinDdrAccess : factor == 100 ? kBalanceMinCycles : kBalanceFactor;
    }
  }
}

// Returns the last level character applied ('0' when no level option was given).
char ResolveLevel(const ParsedOptions& options, const MarchConfig& config, CompilerOptions& record) {
  // This start value is only returned, not stored: without a level option `record.opt_level` keeps
  // what it held before the call.
  char level = '0';
  for (const OptionOccurrence& o : options.occurrences()) {
    if (IsLevelFlag(o.name)) {
      level = o.name[1];
    } else if (o.name == "opt-level") {
      if (o.value.size() != 1) ReportErrorAndExit("not support -O", o.value, ", should be -O0/-O1/-O2/-O3/-Om");
      level = o.value[0];
    } else {
      continue;
    }
    // The digit becomes its number, so '2' is stored as 2. The test runs for each level option, so
    // a bad level ends the process even if a good one follows.
    if (level >= '0' && level <= '3') {
      record.opt_level = static_cast<uint8_t>(level - '0');
    } else if (level == 'm') {
      // A later level option changes opt_level only; the ml advice stays asked for.
      record.opt_level = 3;
      record.ml_advised = 1;
      if (config.march != kMarchV31) ReportErrorAndExit("support only doraq for ml optimized(Om) for now!");
    } else {
      ReportErrorAndExit("not support -O", level, ", should be -O0/-O1/-O2/-O3 or -Om only for DORAQ");
    }
  }
  return level;
}

// Position of the last occurrence of `name`, or -1.
long LastPosition(const ParsedOptions& options, const std::string& name) {
  long last = -1;
  const auto& all = options.occurrences();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name) last = static_cast<long>(i);
  }
  return last;
}

// Three layers, each overriding the one before: the level, then --split-by-input-dims, then the
// explicit --f and --fno- switches. `record.opt_level` must already be resolved.
void ResolveDetailedSwitches(const ParsedOptions& options, CompilerOptions& record) {
  const bool split = options.Has("split-by-input-dims");
  for (DetailedOptimization& row : record.detailed_optimizations) {
    // This only switches rows on. A row above the level keeps the value it came with.
    if (row.level <= record.opt_level) row.enabled = 1;
  }
  if (split) {
    record.detailed_optimizations[kReuseRegionByInst].enabled = 1;
    record.detailed_optimizations[kBroadcastConv].enabled = 0;
    record.detailed_optimizations[kPingPongSingleBroadcastConv].enabled = 0;
  }
  for (DetailedOptimization& row : record.detailed_optimizations) {
    const std::string on = "f" + row.name;
    const std::string off = "fno-" + row.name;
    const long on_at = LastPosition(options, on);
    const long off_at = LastPosition(options, off);
    if (on_at < 0 && off_at < 0) continue;
    // An absent option has position -1, so one comparison covers all cases: --fno- alone at
    // position 4 gives -1 > 4, which is false, and the row goes off.
    row.enabled = on_at > off_at ? 1 : 0;
    if (on_at >= 0 && off_at >= 0) {
      QXDK_WARN("specify --", on, " and --", off, " simultaneously, use ", on_at > off_at ? on : off);
    }
  }
}

void ResolveCache(const ParsedOptions& options, const MarchConfig& config, char level, CompilerOptions& record) {
  if (!options.Has("cache")) return;
  // `ml_advised` survives a later level option, so Om followed by O3 is still refused here.
  if (record.ml_advised) ReportErrorAndExit("not support --Om and --cache enable simulatenously");
  if (record.opt_level < 3) ReportErrorAndExit("not support --O", level, " for --cache");
  if (config.march != kMarchV31) ReportErrorAndExit("support only doraq for --cache");
  // Each given name is checked, although only the last one is stored.
  for (const std::string& file : options.All("cache")) {
    if (!EndsWith(file, ".json")) ReportErrorAndExit("cache file name should end with \".json\"");
  }
  record.cache_file = options.Last("cache");
  record.cache_enabled = 1;
}

}  // namespace

// The order matters: the switches compare their rows with the `opt_level` that ResolveLevel sets,
// and ResolveCache tests both that level and `ml_advised`.
void ResolveOptimizationSettings(const ParsedOptions& options, const MarchConfig& config, CompilerOptions& record) {
  ResolveBalance(options, record);
  const char level = ResolveLevel(options, config, record);
  ResolveDetailedSwitches(options, record);
  ResolveCache(options, config, level, record);
}

// The set keeps distinct names, so O2 given twice counts once and gives no warning, while O1 with
// O3 does.
void WarnRepeatedOptimizationLevels(const ParsedOptions& options, const CompilerOptions& record) {
  std::set<std::string> names;
  for (const OptionOccurrence& o : options.occurrences()) {
    if (!o.name.empty() && o.name[0] == 'O') names.insert(o.name);
  }
  if (names.size() >= 2) {
    QXDK_WARN("specify optimization option ", names.size(), " times, use O", static_cast<unsigned>(record.opt_level));
  }
}

}  // namespace qxdk
