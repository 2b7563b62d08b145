// The boundary search of one segment: a dynamic program over positions that keeps, for every
// position, the best chain of layer groups covering the instructions before it. Runs serially or
// on worker threads; the results of the candidates ending at one position are folded into its
// chain in the order of their beginnings, so the chains never depend on the number of threads or
// the order in which workers finish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/search/search_records.h"

namespace qxdk {

class Inst;

/// Cycles, DDR bytes and preferred groups of a chain, as the search compares chains.
struct ChainTotals {
  uint64_t cycles = 0;
  uint64_t ddr_bytes = 0;
  uint64_t preferred = 0;
};

/// The totals of `chain` as the prefix of a new group: the sums over its groups (plus one
/// multi-core overhead per group with several cores).
ChainTotals PrefixTotals(const SearchSettings& settings, const LayerGroupChain& chain);
/// The totals of `chain` as the chain already at a position (one overhead fewer; on the second
/// generation from its last group's run record).
ChainTotals ExistingTotals(const SearchSettings& settings, const LayerGroupChain& chain);

/// Where the search prints its progress bar ("[" + bar + "]" + percentage + "%\r"); standard output
/// unless a test sets another.
void PrintSearchProgress(uint32_t percent);

/// The best chain of the segment `insts` (instructions `start` .. of a list of `total`, for the
/// progress bar). `sockets` holds the adviser connections (one per worker) or is empty. A
/// candidate that ends the search (LgException) ends the process: "INFO: " and its text, status 1.
LayerGroupChain _DetermineLayerGroups(const SearchSettings& settings, const std::vector<std::shared_ptr<Inst>>& insts,
                                      uint32_t segment_index, uint32_t start, uint32_t total,
                                      const std::vector<ipc::Socket>& sockets, CacheInfo& cache);

/// For each position p of `insts` (0 to its size), whether p lies inside a join along W of a
/// transpose's exchange with the moves of its pieces just before it, where the first generation's
/// search tries no long group that begins at p or ends at p - 1. A join with its moves of more
/// than `longest` instructions is left out. Empty when no join is found.
std::vector<bool> TransposeJoinInteriors(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t longest);

/// The number of worker threads of a segment of `n` instructions; 0 means the serial search.
uint32_t SearchThreadCount(const SearchSettings& settings, uint32_t n);

}  // namespace qxdk
