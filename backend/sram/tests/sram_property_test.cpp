// Properties of the SRAM allocator over random requests on both generations: conflicting tensors
// never share rows of a slice, every committed row block is marked exactly once, releasing every
// tensor empties the allocator, a placement during code generation that fails leaves everything
// as it was; and a trial gives the same placements wherever its tensors live on the heap.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "backend/sram/tests/sram_fixture.h"
#include "backend/sram_allocator.h"

namespace qxdk {
namespace {

using Cell = std::pair<uint32_t, uint32_t>;  // slice, row block

// The row blocks every live placement takes, by tenant number, as CommitPlacement marks them.
std::map<size_t, std::set<Cell>> CellsByTenant(const SramAllocator& allocator) {
  std::map<size_t, std::set<Cell>> cells;
  for (size_t t = 0; t < allocator.placements.size(); ++t) {
    const SramGroupPlacement& p = allocator.placements[t];
    if (p.tensors.empty()) continue;
    const int64_t w = p.GetGroupWidth();
    const int64_t end = int64_t{p.row_block_begin} + p.row_block_count;
    const int64_t words = (end + 63) / 64;
    for (int64_t j = 0; j < words; ++j) {
      const int64_t first = j == 0 ? p.row_block_begin : 0;
      const int64_t last = j == words - 1 ? (end - 1) % 64 : 63;
      const int64_t group = (j + (p.first_slice - p.start_slice) / w) % p.group_count;
      for (int64_t k = 0; k < w; ++k) {
        for (int64_t b = first; b <= last; ++b) {
          cells[t].insert({static_cast<uint32_t>(p.start_slice + k + group * w), static_cast<uint32_t>(b)});
        }
      }
    }
  }
  return cells;
}

// Every committed row block is marked once and nothing else is marked; each tenant holds exactly
// the slices of its placement.
void ExpectBookkeepingMatches(const SramAllocator& allocator, const std::string& what) {
  std::vector<uint64_t> words(allocator.slice_row_blocks.size(), 0);
  for (const auto& [tenant, cells] : CellsByTenant(allocator)) {
    for (const auto& [slice, block] : cells) {
      const uint64_t bit = uint64_t{1} << block;
      EXPECT_EQ(words.at(slice) & bit, 0u) << what << ": slice " << slice << " block " << block << " twice";
      words[slice] |= bit;
    }
  }
  EXPECT_EQ(words, allocator.slice_row_blocks) << what;
  for (size_t t = 0; t < allocator.placements.size(); ++t) {
    const SramGroupPlacement& p = allocator.placements[t];
    for (size_t s = 0; s < allocator.slice_tenants.size(); ++s) {
      const bool inside = !p.tensors.empty() && static_cast<int64_t>(s) >= p.start_slice &&
                          static_cast<int64_t>(s) < p.start_slice + int64_t{p.group_count} * p.GetGroupWidth();
      EXPECT_EQ(allocator.slice_tenants[s].test(t), inside) << what << ": tenant " << t << " slice " << s;
    }
  }
  // The free slices the placements look for are those without tenants and not reserved.
  for (uint32_t s = 0; s < allocator.slice_tenants.size(); ++s) {
    EXPECT_EQ(allocator.IsSliceFree(s), allocator.slice_tenants[s].none() && !allocator.IsSliceReserved(s))
        << what << ": slice " << s;
  }
}

// Per tensor the row blocks it holds: those of the placement it belongs to, or, for a tensor that
// took a copy of a chosen tensor's place, those of that tensor.
std::map<const Tensor*, std::set<Cell>> CellsByTensor(const SramAllocator& allocator,
                                                      const TensorSramAllocationMap& result) {
  std::map<const Tensor*, std::set<Cell>> held;
  const auto cells = CellsByTenant(allocator);
  for (const auto& [tenant, c] : cells) {
    for (const Tensor* t : allocator.placements[tenant].tensors) held[t].insert(c.begin(), c.end());
  }
  for (const auto& [tensor, a] : result) {
    if (held.count(tensor) != 0 || !a.is_chosen_one) continue;
    for (const auto& [other, b] : result) {
      if (held.count(other) != 0 && b.sram_ranges == a.sram_ranges && b.sram_positions == a.sram_positions) {
        held[tensor] = held[other];
      }
    }
  }
  return held;
}

void ExpectConflictsApart(const std::map<const Tensor*, std::set<Cell>>& held,
                          const std::map<const Tensor*, std::set<const Tensor*>>& conflicts, const std::string& what) {
  for (const auto& [a, others] : conflicts) {
    for (const Tensor* b : others) {
      if (held.count(a) == 0 || held.count(b) == 0) continue;
      for (const Cell& c : held.at(a)) {
        EXPECT_EQ(held.at(b).count(c), 0u)
            << what << ": " << a->name << " and " << b->name << " share slice " << c.first << " block " << c.second;
      }
    }
  }
}

struct Generation {
  uint32_t code;
  std::vector<uint32_t> trial_widths;    ///< widths whose slices the march's alignment allows
  std::vector<uint32_t> codegen_widths;  ///< widths that divide the largest alignment
};

const Generation kGenerations[] = {{kMarchQ7, {4, 8, 16}, {4}}, {kMarchV31, {1, 2, 4, 8}, {1, 2, 4, 8}}};

// A random trial: a few features and weights with random widths, sizes and symmetric conflicts,
// some features in in-place pairs, random sharing switches.
struct RandomTrial {
  RandomTrial(const Generation& generation, uint32_t seed)
      : march(generation.code, 64, 1024), allocator(MakeSramAllocator(&march)), group(&march, allocator) {
    std::mt19937 random(seed);
    const auto pick = [&random](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
    const uint32_t count = 2 + pick(10);
    std::vector<const Tensor*> all;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t width = generation.trial_widths[pick(generation.trial_widths.size())];
      const int32_t kind = pick(3) == 0 ? kTensorWeight : kTensorFeature;
      const uint32_t bytes = (1 + pick(90)) * testing::RowBlockBytes(march, width);
      auto t = testing::MakeSramTensor("t" + std::to_string(i), kind, width, bytes);
      owned.push_back(t);
      all.push_back(t.get());
      min_dims[t.get()] = t->GetRealDim();
      speeds[t.get()] = generation.code == kMarchV31 ? -static_cast<int32_t>(pick(2)) : static_cast<int32_t>(pick(3));
    }
    // An in-place pair: two features of one width and size sharing a buffer; the second
    // represents it.
    if (count >= 4 && pick(2) == 0) {
      auto a = testing::MakeSramTensor("ip_a", kTensorFeature, 4, 8 * testing::RowBlockBytes(march, 4));
      auto b = testing::MakeSramTensor("ip_b", kTensorFeature, 4, 8 * testing::RowBlockBytes(march, 4));
      for (auto& t : {a, b}) {
        owned.push_back(t);
        min_dims[t.get()] = t->GetRealDim();
        speeds[t.get()] = 0;
      }
      group.in_place_groups_ = {{a.get(), b.get()}};
      all.push_back(b.get());
      in_place = {a.get(), b.get()};
    }
    for (size_t i = 0; i < all.size(); ++i) {
      for (size_t j = i + 1; j < all.size(); ++j) {
        if (pick(3) != 0) continue;
        Conflict(all[i], all[j]);
      }
    }
    group.repr_tensors_ = all;
    group.even_position_ = pick(2) == 0;
    choices.shared = static_cast<uint8_t>(pick(2));
    choices.shared3 = static_cast<uint8_t>(pick(2));
    for (const Tensor* t : all) {
      if (pick(4) == 0) group.chain_pointwise_style_.insert(t);
    }
  }
  void Conflict(const Tensor* a, const Tensor* b) {
    // A member of the in-place pair conflicts through both members alike.
    std::vector<const Tensor*> as{a}, bs{b};
    if (in_place.count(a) != 0) as.assign(in_place.begin(), in_place.end());
    if (in_place.count(b) != 0) bs.assign(in_place.begin(), in_place.end());
    for (const Tensor* x : as) {
      for (const Tensor* y : bs) {
        group.conflicts_[x].insert(y);
        group.conflicts_[y].insert(x);
        conflicts[x].insert(y);
        conflicts[y].insert(x);
      }
    }
  }
  TensorSramAllocationMap Assign() { return allocator->AssignPositions(group, choices, min_dims, speeds, false); }

  testing::SramTestMarch march;
  std::shared_ptr<SramAllocator> allocator;
  testing::BareGroup group;
  std::vector<std::shared_ptr<Tensor>> owned;
  std::set<const Tensor*> in_place;
  std::map<const Tensor*, std::set<const Tensor*>> conflicts;
  layer_group_choices_t choices;
  MinAllocatedDimMap min_dims;
  RoiHSpeedMap speeds;
};

TEST(SramPropertyTest, RandomTrials) {
  for (const Generation& generation : kGenerations) {
    int placed = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
      RandomTrial trial(generation, seed);
      const std::string what = std::string(MarchDisplayName(generation.code)) + " seed " + std::to_string(seed);
      const TensorSramAllocationMap result = trial.Assign();
      if (result.empty()) continue;
      ++placed;
      ExpectBookkeepingMatches(*trial.allocator, what);
      ExpectConflictsApart(CellsByTensor(*trial.allocator, result), trial.conflicts, what);
      SramTensorList everything;
      for (const auto& t : trial.owned) everything.push_back(t.get());
      trial.allocator->ReleaseTensors(everything);
      EXPECT_TRUE(testing::IsEmpty(*trial.allocator)) << what;
    }
    EXPECT_GT(placed, 100) << MarchDisplayName(generation.code) << ": many random trials fit";
  }
}

// The whole state of an allocator, to compare before and after a call.
struct Snapshot {
  explicit Snapshot(const SramAllocator& a)
      : tenants(a.slice_tenants), words(a.slice_row_blocks), reserved(a.reserved_slice_words()) {
    // Free records at the end stand for tenant numbers that are free either way: the next
    // commit takes the lowest free number whether they are there or not.
    size_t end = a.placements.size();
    while (end > 0 && a.placements[end - 1].tensors.empty()) --end;
    for (size_t i = 0; i < end; ++i) {
      const SramGroupPlacement& p = a.placements[i];
      placements.push_back({p.tensors,
                            p.allocated_dims,
                            {p.start_slice, p.slice_offset, p.size, p.group_count, p.first_slice, p.row_block_begin,
                             p.row_block_count, p.circular ? 1 : 0, p.ping_pong_index}});
    }
  }
  bool operator==(const Snapshot&) const = default;
  struct Placement {
    SramTensorList tensors;
    std::vector<T4<uint32_t>> dims;
    std::vector<int32_t> numbers;
    bool operator==(const Placement&) const = default;
  };
  std::vector<std::bitset<SramAllocator::kMaxPlacements>> tenants;
  std::vector<uint64_t> words;
  std::vector<uint64_t> reserved;
  std::vector<Placement> placements;
};

TEST(SramPropertyTest, RandomPlacementsDuringCodeGeneration) {
  for (const Generation& generation : kGenerations) {
    int failed = 0;
    for (uint32_t seed = 0; seed < 300; ++seed) {
      const std::string what = std::string(MarchDisplayName(generation.code)) + " seed " + std::to_string(seed);
      testing::SramTestMarch march(generation.code, 32, 1024);
      auto allocator = MakeSramAllocator(&march);
      std::mt19937 random(seed);
      const auto pick = [&random](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
      std::vector<std::shared_ptr<Tensor>> owned;
      TensorAllocInfoMap infos;
      std::map<const Tensor*, std::set<const Tensor*>> conflicts;
      TensorSramAllocationMap allocations;
      const bool share = pick(2) == 0;
      // Batches of tensors placed one after the other, each conflicting with some earlier ones.
      for (uint32_t batch = 0; batch < 4; ++batch) {
        SramTensorList list;
        const uint32_t count = 1 + pick(5);
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t width = generation.codegen_widths[pick(generation.codegen_widths.size())];
          const int32_t kind = pick(3) == 0 ? kTensorWeight : kTensorFeature;
          const uint32_t bytes = (1 + pick(100)) * testing::RowBlockBytes(march, width);
          auto t = testing::MakeSramTensor("b" + std::to_string(batch) + "_" + std::to_string(i), kind, width, bytes);
          TensorAllocInfo info = testing::MakeAllocInfo(*t);
          for (const auto& earlier : owned) {
            if (pick(3) != 0) continue;
            info.conflicts.insert(earlier.get());
            infos.at(earlier.get()).conflicts.insert(t.get());
            conflicts[t.get()].insert(earlier.get());
            conflicts[earlier.get()].insert(t.get());
          }
          infos[t.get()] = info;
          owned.push_back(t);
          list.push_back(t.get());
        }
        BusyRanges reserved;
        if (pick(3) == 0) {
          const int32_t first = static_cast<int32_t>(pick(32));
          reserved[{first, first + static_cast<int32_t>(pick(4))}] = 1;
        }
        const Snapshot before(*allocator);
        const TensorSramAllocationMap allocations_before = allocations;
        if (!allocator->AllocateAtCodegen(allocations, list, infos, reserved, share)) {
          ++failed;
          EXPECT_TRUE(Snapshot(*allocator) == before) << what << " batch " << batch;
          EXPECT_EQ(allocations.size(), allocations_before.size()) << what << " batch " << batch;
          for (const auto& [t, a] : allocations_before) {
            EXPECT_EQ(allocations.at(t).sram_ranges, a.sram_ranges) << what;
          }
        }
        ExpectBookkeepingMatches(*allocator, what);
        ExpectConflictsApart(CellsByTensor(*allocator, {}), conflicts, what);
      }
      SramTensorList everything;
      for (const auto& t : owned) everything.push_back(t.get());
      allocator->ReleaseTensors(everything);
      EXPECT_TRUE(testing::IsEmpty(*allocator)) << what;
    }
    EXPECT_GT(failed, 10) << MarchDisplayName(generation.code) << ": some placements must fail to test the roll-back";
  }
}

// The placements of one trial made afresh after `spread` other tensors were made: kept alive, so
// that the trial's tensors live elsewhere, or freed, so that they fill the holes left behind.
std::map<std::string, std::vector<std::string>> PlaceAtOtherAddresses(const Generation& generation, uint32_t seed,
                                                                      int spread, bool keep_spread) {
  std::vector<std::shared_ptr<Tensor>> scratch;
  for (int i = 0; i < spread; ++i) scratch.push_back(testing::MakeSramTensor("scratch", kTensorFeature, 1, 64));
  if (!keep_spread) {
    for (size_t i = 0; i < scratch.size(); i += 2) scratch[i].reset();
  }
  RandomTrial trial(generation, seed);
  const TensorSramAllocationMap result = trial.Assign();
  std::map<std::string, std::vector<std::string>> text;
  for (const auto& [tensor, a] : result) {
    auto& lines = text[tensor->name];
    for (size_t i = 0; i < a.sram_ranges.size(); ++i) {
      lines.push_back(a.sram_ranges[i].ToString() + " at " + a.sram_positions[i].ToString());
    }
    lines.push_back(std::to_string(a.is_group_tensor) + std::to_string(a.shares_slices) +
                    std::to_string(a.is_chosen_one) + " speed " + std::to_string(a.roi_h_speed));
  }
  for (size_t t = 0; t < trial.allocator->placements.size(); ++t) {
    const SramGroupPlacement& p = trial.allocator->placements[t];
    std::string line = "tenant " + std::to_string(t) + ":";
    for (const Tensor* m : p.tensors) line += " " + m->name;
    line += " " + std::to_string(p.start_slice) + "/" + std::to_string(p.first_slice) + "/" +
            std::to_string(p.row_block_begin) + "+" + std::to_string(p.row_block_count);
    text["~placements"].push_back(line);
  }
  return text;
}

TEST(SramPropertyTest, PlacementsDoNotDependOnHeapAddresses) {
  for (const Generation& generation : kGenerations) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
      const auto first = PlaceAtOtherAddresses(generation, seed, 0, false);
      EXPECT_EQ(PlaceAtOtherAddresses(generation, seed, 300, true), first)
          << MarchDisplayName(generation.code) << " seed " << seed;
      EXPECT_EQ(PlaceAtOtherAddresses(generation, seed, 300, false), first)
          << MarchDisplayName(generation.code) << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace qxdk
