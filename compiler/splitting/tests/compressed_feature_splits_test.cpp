// Compressed-feature split records on a hand-built second-generation segment: the split direction,
// the cycle test, the pieces, their offsets and the compressed data of constant pieces.
#include "compiler/splitting/compressed_feature_splits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "backend/codegen_state.h"
#include "common/tqf_base.h"
#include "compiler/splitting/region_limits.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/movement_insts.h"
#include "march/interface/march_code.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// NHWC_256C: with 256 channels a tensor's blocked image is its native one.
constexpr uint32_t kLayout = 212;
constexpr uint32_t kChannels = 256;

// Cycles of a transfer: its elements plus a fixed overhead per instruction. Every compressed input
// it is given is kept, decoded from its own output.
class CyclesMarch : public V31Config {
 public:
  // A non-zero compression_mode keeps compression available; the first test sets it to 0 to switch
  // it off from the march side.
  CyclesMarch() : V31Config(kMarchV31) { compression_mode = 3; }
  // The cost is linear in the written elements, so cutting a transfer adds exactly one overhead
  // per extra piece. With overhead 0, a store of 8192 elements costs the same as its two halves of
  // 4096; with overhead 100 it costs 8292 against 8392. The tests steer the choice between plain
  // and compressed storage through this difference.
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto q = std::make_shared<TQFBase>();
    q->cost = overhead + inst.GetOutputWrittenRoi().size.reduceMultiply();
    return q;
  }
  // The real compressor runs first and its result is returned unchanged, so recording does not
  // influence sizes or offsets. The input is copied because the caller's buffer need not outlive
  // the call. The output is decoded at once, with the same parameter that encoded it, since that
  // parameter decides whether packets carry a map flag.
  uint32_t CompressTensorData(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t capacity, uint32_t parameter,
                              const Tensor& tensor) const override {
    const uint32_t n = V31Config::CompressTensorData(data, size, out, capacity, parameter, tensor);
    if (!record) return n;
    compressed_inputs.emplace_back(data, data + size);
    decoded.push_back(DecodeLanes(out, n, size, parameter));
    return n;
  }
  // Cycles added per instruction; 0 makes cutting free, a large value makes each extra piece count
  // against compression.
  uint64_t overhead = 0;
  bool record = true;  ///< off where pieces are compressed on several threads
  // Mutable because CompressTensorData is const. Both vectors grow together, so index p in one
  // belongs to index p in the other, in the order of the calls. The appends take no lock, which is
  // why recording must be off when several threads compress.
  mutable std::vector<std::vector<uint8_t>> compressed_inputs;
  mutable std::vector<std::vector<uint8_t>> decoded;

 private:
  // Reads a packet stream least significant bit first (header: map flag when 1 <= threshold <= 16,
  // sign, width code; the non-zero map; the values) into `count` plain bytes.
  static std::vector<uint8_t> DecodePackets(const uint8_t* in, uint32_t count, uint32_t threshold) {
    // The read position in bits, captured by reference in take, so each call continues where the
    // last one stopped, across byte and packet borders.
    uint64_t bit = 0;
    auto take = [&](uint32_t width) {
      uint32_t v = 0;
      for (uint32_t i = 0; i < width; ++i, ++bit) v |= ((in[bit / 8] >> (bit % 8)) & 1u) << i;
      return v;
    };
    std::vector<uint8_t> plain;
    // With a threshold from 1 to 16 each packet states in its first bit whether it has a map.
    // Otherwise there is no such bit and the threshold decides for the whole stream: 0 means a map
    // in every packet, above 16 means none.
    const bool flag = threshold != 0 && threshold <= 16;
    while (plain.size() < count) {
      const bool mask = flag ? take(1) != 0 : threshold == 0;
      const bool sign = take(1) != 0;
      // The three-bit code holds the width less one, so codes 0 to 7 stand for 1 to 8 bits.
      const uint32_t bits = take(3) + 1;
      // Without a map all sixteen values are stored, which a map of sixteen ones expresses, so the
      // loop below needs no second form.
      const uint32_t map = mask ? take(16) : 0xFFFF;
      for (uint32_t k = 0; k < 16; ++k) {
        // A zero marked by the map takes no bits in the stream; reading a value for it would shift
        // everything that follows.
        if (((map >> k) & 1u) == 0) {
          plain.push_back(0);
          continue;
        }
        uint32_t v = take(bits);
        // Extends the sign of a narrow value: with 3 bits, 101 is 5, and setting the bits above
        // gives 0xFD, which is -3 as a byte. At 8 bits the byte is already complete.
        if (sign && bits < 8 && ((v >> (bits - 1)) & 1u)) v |= ~0u << bits;
        plain.push_back(static_cast<uint8_t>(v));
      }
    }
    // Packets are decoded whole, so the result may run past count by up to 15 bytes when count is
    // not a multiple of 16.
    return plain;
  }
  // Four equal slots (`total` bytes in all), each a 16-byte header whose first word is its stream
  // length in 16-byte units, then the stream; lane k holds the k-th quarter of every 256-byte block.
  static std::vector<uint8_t> DecodeLanes(const uint8_t* out, uint32_t total, uint32_t size, uint32_t threshold) {
    // Starts as zeros and is filled lane by lane; size must be a multiple of 256 for the copy
    // below to reach each byte, which holds here because the pieces consist of whole columns of
    // 256 channels or multiples of it.
    std::vector<uint8_t> plain(size, 0);
    const uint32_t slot = total / 4;
    std::vector<std::vector<uint8_t>> lanes;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint8_t* at = out + k * slot;
      // Little-endian length. The top byte is widened to unsigned before its shift, since shifting
      // a promoted int by 24 could reach the sign bit.
      const uint32_t units = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
      // The stream and its 16-byte header must stay inside the slot, or the lane would run into
      // its neighbour.
      EXPECT_LE(units * 16 + 16, slot);
      lanes.push_back(DecodePackets(at + 16, size / 4, threshold));
    }
    const uint32_t quarter = 64;
    for (uint32_t k = 0; k < 4; ++k) {
      // Puts the lanes back in place: for lane 2 and block 1, bytes 64 to 127 of the lane land at
      // 1 * 256 + 2 * 64 = 384 to 447 of the plain data.
      for (uint32_t j = 0; j < size / 256; ++j)
        std::memcpy(&plain[j * 256 + k * quarter], &lanes[k][j * quarter], quarter);
    }
    return plain;
  }
};

// The layout conversion handed to the splitter. It ignores the strides and copies one byte per
// element, which is correct only for one-byte elements whose blocked and native images agree, as
// they do with 256 channels. Returning 0 reports success.
int32_t SameBytes(void* dst, uint32_t, const void* src, uint32_t, const T4<uint32_t>& dims, const T4<uint32_t>&,
                  const T4<uint32_t>&) {
  std::memcpy(dst, src, dims.reduceMultiply());
  return 0;
}

// Makes a tensor that qualifies for compressed storage. The DDR extent equals the real one, so
// there is no padding and a region over dims covers the full extent in each direction. The channel
// alignment of 256 matches the block of the layout.
std::shared_ptr<Tensor> Compressible(const std::string& name, int32_t kind, const T4<uint32_t>& dims) {
  auto t = lowering_testing::MakeTensor(name, kind, dims);
  t->attributes->layout = kLayout;
  t->attributes->ddr_dim = dims;
  t->attributes->min_loadstore_alignment = {1, 1, 1, kChannels};
  t->attributes->compression_ratio_high = 0.5;
  return t;
}

// Cuts along w alone: columns w to w + width - 1, whole in the other directions. Columns(kDims, 4,
// 4) is the right half of the tensor.
Roi Columns(const T4<uint32_t>& dims, int32_t w, uint32_t width) {
  return Roi({0, 0, w, 0}, {dims.n, dims.h, width, dims.c});
}

// T is LoadInst or StoreInst, both built from a name and a tensor. The result is held as a plain
// Inst, so tests that need the compressed fields cast it to LoadStoreInst.
template <typename T>
std::shared_ptr<Inst> Transfer(const std::string& name, const std::shared_ptr<Tensor>& t, const Roi& roi) {
  auto inst = std::make_shared<T>(name, t);
  inst->SetOutputWrittenRoi(roi);
  return inst;
}

// One splitter call with the state it reads and changes. Segments and options must be in place
// before Split; the results are then read from segments, stages and the attributes of the tensors.
struct SplitRun {
  CyclesMarch march;
  std::vector<CodegenState> segments;
  std::set<int> stages;
  void Segment(std::vector<std::shared_ptr<Inst>> insts) {
    CodegenState s;
    s.insts = std::move(insts);
    segments.push_back(std::move(s));
  }
  // One thread by default, so that the recording march sees the pieces in a fixed order and
  // without concurrent appends.
  uint32_t threads = 1;
  void Split(bool compress = true) {
    SplitCompressedFeatures(march, compress, segments, {}, stages, &SameBytes, threads);
  }
  // Reads the first segment only, and throws if none was added.
  std::vector<Roi> Written() const {
    std::vector<Roi> rois;
    for (const auto& inst : segments.at(0).insts) rois.push_back(inst->GetOutputWrittenRoi());
    return rois;
  }
};

// 4 * 8 * 256 = 8192 elements, so each half of the columns has 4096.
const T4<uint32_t> kDims{1, 4, 8, kChannels};

// Two independent switches: the first round turns the option off and leaves the march's mode on,
// the second does the reverse. Either one alone must prevent any change, yet the stage is still
// recorded.
TEST(SplitCompressedFeaturesTest, OffOrNoCompressionOnlyRecordsTheStage) {
  for (const bool option : {false, true}) {
    SplitRun run;
    if (option) run.march.compression_mode = 0;
    auto t = Compressible("t", kTensorFeature, kDims);
    auto store = Transfer<StoreInst>("s", t, Columns(kDims, 0, 8));
    run.Segment({store});
    run.Split(option);
    EXPECT_EQ(run.stages, std::set<int>{35});
    // Compares pointers, so the same instruction object must remain, not an equal copy.
    EXPECT_EQ(run.segments[0].insts, std::vector<std::shared_ptr<Inst>>{store});
    EXPECT_FALSE(t->attributes->compressed);
  }
}

// No access cuts any direction, so the outermost one, index 0, is taken. Store and load cover the
// same region and therefore share a single offset entry at 0.
TEST(SplitCompressedFeaturesTest, WholeAccessesSplitAlongN) {
  SplitRun run;
  auto t = Compressible("t", kTensorFeature, kDims);
  run.Segment({Transfer<StoreInst>("s", t, Columns(kDims, 0, 8)), Transfer<LoadInst>("l", t, Columns(kDims, 0, 8))});
  run.Split();
  EXPECT_TRUE(t->attributes->compressed);
  EXPECT_EQ(t->attributes->compression_direction, 0);
  EXPECT_EQ(t->attributes->compressed_order, 0);
  ASSERT_EQ(run.segments[0].insts.size(), 2u);
  for (const auto& inst : run.segments[0].insts) EXPECT_TRUE(static_cast<LoadStoreInst&>(*inst).compressed_access);
  const std::map<Roi, uint32_t, RoiElementwiseLess> want{{Columns(kDims, 0, 8), 0}};
  EXPECT_EQ(t->attributes->ddr_offsets, want);
  EXPECT_EQ(run.stages, std::set<int>{35});
}

// The loads put a boundary at column 4, inside the store. The store must be cut there too: offsets
// are keyed by region, so a load finds its data only if a stored piece has exactly its region. The
// evaluated cycles stay equal at 8192 for the store, and a tie still allows compression.
TEST(SplitCompressedFeaturesTest, PartialInWSplitsAlongHAndCutsTheStore) {
  SplitRun run;
  auto t = Compressible("t", kTensorFeature, kDims);
  run.Segment({Transfer<StoreInst>("s", t, Columns(kDims, 0, 8)), Transfer<LoadInst>("l0", t, Columns(kDims, 0, 4)),
               Transfer<LoadInst>("l1", t, Columns(kDims, 4, 4))});
  run.Split();
  EXPECT_TRUE(t->attributes->compressed);
  EXPECT_EQ(t->attributes->compression_direction, 1);
  EXPECT_EQ(run.Written(),
            (std::vector<Roi>{Columns(kDims, 0, 4), Columns(kDims, 4, 4), Columns(kDims, 0, 4), Columns(kDims, 4, 4)}));
  // The second piece starts right behind the first, whose room is the march's byte size for that
  // transfer. It is asked of the split instruction, since the uncut store would give the size of
  // both pieces.
  const auto& first = static_cast<const LoadStoreInst&>(*run.segments[0].insts[0]);
  const uint32_t piece_bytes = run.march.GetLoadStoreByteSize(first);
  const std::map<Roi, uint32_t, RoiElementwiseLess> want{{Columns(kDims, 0, 4), 0},
                                                         {Columns(kDims, 4, 4), piece_bytes}};
  EXPECT_EQ(t->attributes->ddr_offsets, want);
}

// The same accesses as above with a price per instruction: uncut they cost 8292 + 2 * 4196 = 16684
// cycles, with the store in two pieces 16784. The split is dropped as a whole, leaving the
// original instruction objects and no offsets behind.
TEST(SplitCompressedFeaturesTest, DearerPiecesKeepTheTensorPlain) {
  SplitRun run;
  run.march.overhead = 100;
  auto t = Compressible("t", kTensorFeature, kDims);
  const std::vector<std::shared_ptr<Inst>> insts{Transfer<StoreInst>("s", t, Columns(kDims, 0, 8)),
                                                 Transfer<LoadInst>("l0", t, Columns(kDims, 0, 4)),
                                                 Transfer<LoadInst>("l1", t, Columns(kDims, 4, 4))};
  run.Segment(insts);
  run.Split();
  EXPECT_FALSE(t->attributes->compressed);
  EXPECT_EQ(run.segments[0].insts, insts);
  EXPECT_TRUE(t->attributes->ddr_offsets.empty());
}

// The offsets are keyed by region, so the second store reuses the entry of the first and takes no
// further room.
TEST(SplitCompressedFeaturesTest, TwoStoresOfOneRegionShareAnOffset) {
  SplitRun run;
  auto t = Compressible("t", kTensorFeature, kDims);
  auto u = Compressible("u", kTensorFeature, kDims);
  run.Segment({Transfer<StoreInst>("s0", t, Columns(kDims, 0, 8)), Transfer<StoreInst>("s1", t, Columns(kDims, 0, 8)),
               Transfer<StoreInst>("u0", u, Columns(kDims, 0, 8))});
  run.Split();
  const std::map<Roi, uint32_t, RoiElementwiseLess> want{{Columns(kDims, 0, 8), 0}};
  EXPECT_EQ(t->attributes->ddr_offsets, want);
  // Offsets restart at 0 for every tensor.
  EXPECT_EQ(u->attributes->ddr_offsets, want);
}

// A constant of 2 * 4 * 256 = 2048 values loaded in two halves of 1024. The data mixes zeros with
// positive and negative values, such as 148 at index 4 wrapping to -108, so that both the map and
// the sign handling are exercised.
TEST(SplitCompressedFeaturesTest, ConstantPiecesAreCompressedPieceByPiece) {
  SplitRun run;
  const T4<uint32_t> dims{1, 2, 4, kChannels};
  auto w = Compressible("w", kTensorWeight, dims);
  std::vector<int8_t> data(dims.reduceMultiply());
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i % 7 == 0 ? 0 : (i * 37) % 251);
  w->SetData(data);
  run.Segment({Transfer<LoadInst>("l0", w, Columns(dims, 0, 2)), Transfer<LoadInst>("l1", w, Columns(dims, 2, 2))});
  run.Split();
  ASSERT_TRUE(w->attributes->compressed);
  // One compressor call per piece; a single call would mean the tensor was compressed whole, and
  // the indexing below would fail.
  ASSERT_EQ(run.march.decoded.size(), 2u);
  for (int p = 0; p < 2; ++p) {
    // The piece's values, n h w c over columns 2p and 2p + 1.
    std::vector<uint8_t> want;
    // Gathers the piece from the whole constant, where its rows are not adjacent: for p = 1 row 0
    // starts at (0 * 4 + 2) * 256 = 512 and row 1 at (1 * 4 + 2) * 256 = 1536.
    for (uint32_t h = 0; h < 2; ++h) {
      for (uint32_t x = 2 * p; x < 2 * p + 2u; ++x) {
        for (uint32_t c = 0; c < kChannels; ++c)
          want.push_back(static_cast<uint8_t>(data[(h * 4 + x) * kChannels + c]));
      }
    }
    // The two checks separate two kinds of error: this one shows the right values were cut out,
    // the next that they survive compression.
    EXPECT_EQ(run.march.compressed_inputs[p], want) << p;
    EXPECT_EQ(run.march.decoded[p], want) << p;
  }
  const auto& l0 = static_cast<const LoadStoreInst&>(*run.segments[0].insts[0]);
  const auto& l1 = static_cast<const LoadStoreInst&>(*run.segments[0].insts[1]);
  // This size is the offset of the second piece, so 0 would put both pieces at the same place.
  EXPECT_GT(l0.compressed_byte_size, 0u);
  const std::map<Roi, uint32_t, RoiElementwiseLess> want{{Columns(dims, 0, 2), 0},
                                                         {Columns(dims, 2, 2), l0.compressed_byte_size}};
  EXPECT_EQ(w->attributes->ddr_offsets, want);
  EXPECT_GT(l1.compressed_byte_size, 0u);
}

// Each piece of a constant is compressed into four lane slots of its own. The parameter image
// reserves the tensor's compressed size for it, which must hold every piece at its offset: pieces
// that fit keep the whole tensor's worst case, pieces of values that hardly compress reserve the
// worst case of each piece instead.
TEST(SplitCompressedFeaturesTest, TheReservedSizeHoldsEveryConstantPiece) {
  struct Case {
    const char* name;
    // Must divide the 8 columns, so that the loads tile the tensor without reaching past its edge.
    uint32_t piece_columns;
    bool mostly_zeros;
    // Expects compressed_parts to be filled, meaning the size is reserved piece by piece and not
    // for the whole tensor.
    bool parts_reserved;
  };
  const Case kCases[] = {
      {"two pieces of mostly zeros", 4, true, false},
      {"two pieces that hardly compress", 4, false, true},
      {"eight one-column pieces that hardly compress", 1, false, true},
  };
  for (const Case& c : kCases) {
    SplitRun run;
    const T4<uint32_t> dims{1, 2, 8, kChannels};
    auto w = Compressible("w", kTensorWeight, dims);
    std::vector<int8_t> data(dims.reduceMultiply());
    for (size_t i = 0; i < data.size(); ++i) {
      const bool zero = c.mostly_zeros && i % 29 != 0;
      // The added 1 gives values 1 to 251, and none of them becomes 0 as a signed byte (251 is
      // -5). The cases that hardly compress therefore contain no zero at all; in the other case
      // only each 29th value differs from 0.
      data[i] = zero ? 0 : static_cast<int8_t>((i * 37) % 251 + 1);
    }
    w->SetData(data);
    std::vector<std::shared_ptr<Inst>> loads;
    for (uint32_t x = 0; x < dims.w; x += c.piece_columns) {
      loads.push_back(
          Transfer<LoadInst>("l" + std::to_string(x), w, Columns(dims, static_cast<int32_t>(x), c.piece_columns)));
    }
    run.Segment(loads);
    run.Split();
    ASSERT_TRUE(w->attributes->compressed) << c.name;
    EXPECT_EQ(!w->attributes->compressed_parts.empty(), c.parts_reserved) << c.name;
    // Asked after the split, since the compressed parts are set there.
    const uint32_t reserved = run.march.GetTensorSramByteSize(*w, true);
    for (const auto& inst : run.segments[0].insts) {
      const auto& load = static_cast<const LoadStoreInst&>(*inst);
      // The lookup throws if a piece has no entry, so it also proves that each region was given an
      // offset.
      const uint32_t offset = w->attributes->ddr_offsets.at(load.GetOutputWrittenRoi());
      // Added in 64 bits, so that a wrapped sum cannot pass for a small one.
      EXPECT_LE(uint64_t{offset} + load.compressed_byte_size, reserved) << c.name << " " << inst->name;
    }
  }
}

// The pieces of constants compressed on several threads get the sizes, offsets and reserved parts
// one thread gives them: each piece its own, in the constants' order, whichever thread takes it.
TEST(SplitCompressedFeaturesTest, ThreadsGiveThePiecesOfOneThread) {
  struct Case {
    const char* name;
    uint32_t piece_columns;
    uint32_t zero_every;  ///< every zero_every-th value is 0
  };
  const Case kCases[] = {{"one-column pieces that hardly compress", 1, 251},
                         {"two-column pieces", 2, 3},
                         {"four-column pieces of mostly zeros", 4, 1}};
  // Sizes follow the instructions, offsets and parts follow the constants, so comparing two
  // outcomes also compares the order.
  struct Outcome {
    std::vector<uint32_t> sizes;
    std::vector<std::map<Roi, uint32_t, RoiElementwiseLess>> offsets;
    std::vector<std::vector<T4<uint32_t>>> parts;
  };
  // Builds fresh tensors and a fresh march per call, so no result of an earlier thread count can
  // leak into the next.
  const auto split = [&](uint32_t threads) {
    SplitRun run;
    // The recording vectors are not locked and would be corrupted by appends from several threads.
    run.march.record = false;
    run.threads = threads;
    const T4<uint32_t> dims{1, 2, 8, kChannels};
    std::vector<std::shared_ptr<Tensor>> weights;
    std::vector<std::shared_ptr<Inst>> loads;
    for (const Case& c : kCases) {
      auto w = Compressible(c.name, kTensorWeight, dims);
      std::vector<int8_t> data(dims.reduceMultiply());
      for (size_t i = 0; i < data.size(); ++i) {
        // The value 1 needs its own rule, as i % 1 is always 0 and would leave only zeros; here it
        // keeps each 29th value, 142 of the 4096.
        const bool nonzero = c.zero_every == 1 ? i % 29 == 0 : i % c.zero_every != 0;
        data[i] = nonzero ? static_cast<int8_t>((i * 37) % 251 + 1) : 0;
      }
      w->SetData(data);
      weights.push_back(w);
      for (uint32_t x = 0; x < dims.w; x += c.piece_columns) {
        loads.push_back(Transfer<LoadInst>(std::string(c.name) + " " + std::to_string(x), w,
                                           Columns(dims, static_cast<int32_t>(x), c.piece_columns)));
      }
    }
    // All loads go into one segment, so the pieces of the three constants are compressed in a
    // single splitter call.
    run.Segment(loads);
    run.Split();
    Outcome o;
    for (const auto& inst : run.segments[0].insts) {
      o.sizes.push_back(static_cast<const LoadStoreInst&>(*inst).compressed_byte_size);
    }
    for (const auto& w : weights) {
      EXPECT_TRUE(w->attributes->compressed) << w->name;
      o.offsets.push_back(w->attributes->ddr_offsets);
      o.parts.push_back(w->attributes->compressed_parts);
    }
    return o;
  };
  const Outcome one = split(1);
  // 8 one-column, 4 two-column and 2 four-column pieces. Together with the check for non-zero
  // sizes this keeps the comparisons below from passing on empty results.
  ASSERT_EQ(one.sizes.size(), 14u);
  for (const uint32_t size : one.sizes) EXPECT_GT(size, 0u);
  // Fewer threads than the three constants, as many, and more.
  for (const uint32_t threads : {2u, 3u, 8u}) {
    const Outcome many = split(threads);
    EXPECT_EQ(many.sizes, one.sizes) << threads;
    EXPECT_EQ(many.offsets, one.offsets) << threads;
    EXPECT_EQ(many.parts, one.parts) << threads;
  }
}

// The compressed parts of a constant are found by their regions when they are loaded, so no later
// cut into the regions one load writes may divide one: a whole load of more channels than one load
// of the second generation writes (8192) is cut into parts of at most that many here, each loaded
// as it is and found at its offset.
TEST(SplitCompressedFeaturesTest, ConstantPartsFitOneLoad) {
  // The expected parts are filled greedily from channel 0: 19200 = 8192 + 8192 + 2816. Each part
  // stays a multiple of the 256-channel alignment.
  struct Case {
    uint32_t channels;
    std::vector<uint32_t> part_channels;
  };
  const Case kCases[] = {
      {8192, {8192}},
      {8448, {8192, 256}},
      {19200, {8192, 8192, 2816}},
  };
  for (const Case& c : kCases) {
    SplitRun run;
    const T4<uint32_t> dims{1, 1, 2, c.channels};
    auto w = Compressible("w", kTensorWeight, dims);
    std::vector<int8_t> data(dims.reduceMultiply());
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i % 5 == 0 ? 0 : (i * 37) % 251);
    w->SetData(data);
    run.Segment({Transfer<LoadInst>("l", w, Roi({0, 0, 0, 0}, dims))});
    run.Split();
    ASSERT_TRUE(w->attributes->compressed) << c.channels;
    std::vector<uint32_t> channels;
    for (const auto& inst : run.segments[0].insts) {
      const Roi written = inst->GetOutputWrittenRoi();
      channels.push_back(written.size.c);
      const auto& load = static_cast<const LoadStoreInst&>(*inst);
      // Looks the part up by the region the load reports for SRAM, which must match the key in the
      // offsets exactly.
      EXPECT_EQ(w->attributes->ddr_offsets.count(load.GetSramRoi(run.march)), 1u)
          << c.channels << " " << written.coord.c;
      // The cut into the regions one load writes leaves the part whole.
      const auto parts = SplitInstToRoiLimit(run.march, inst, LargestWrittenRegion(run.march, *inst));
      // Stops here on a different count, since parts[0] is read next.
      ASSERT_EQ(parts.size(), 1u) << c.channels << " " << written.coord.c;
      EXPECT_EQ(parts[0]->GetOutputWrittenRoi(), written) << c.channels << " " << written.coord.c;
    }
    EXPECT_EQ(channels, c.part_channels) << c.channels;
    EXPECT_EQ(w->attributes->ddr_offsets.size(), c.part_channels.size()) << c.channels;
  }
}

// A feature has no data until a store writes it, so a load without one is fatal, whereas the
// constants above are loaded without any store. The question mark is escaped because the message
// is matched as a regular expression.
TEST(SplitCompressedFeaturesDeathTest, LoadOfAFeatureNoStoreWrote) {
  SplitRun run;
  auto t = Compressible("t", kTensorFeature, kDims);
  run.Segment({Transfer<LoadInst>("l", t, Columns(kDims, 0, 8))});
  EXPECT_DEATH(run.Split(), "load a normal feature that is not stored\\?");
}

// The untouched flags along h change at 2 and 4, giving three bands; the boundary at 3 cuts w in
// two. That makes 3 * 2 = 6 pieces, with h as the outer loop. Boundaries 0 and 8 lie on the
// region's edges and must not produce empty pieces.
TEST(SplitRoiAtRecordTest, CutsAtBoundariesAndUntouchedChanges) {
  TensorSplitInfo r;
  r.order = {0, 1, 2, 3};
  r.untouched = {std::vector<uint8_t>(1, 1), std::vector<uint8_t>{1, 1, 0, 0, 1, 1}, std::vector<uint8_t>(8, 1),
                 std::vector<uint8_t>(16, 1)};
  r.boundaries[2] = {0, 3, 8};
  const std::vector<Roi> pieces = SplitRoiAtRecord(Roi({0, 0, 0, 0}, {1, 6, 8, 16}), r);
  std::vector<std::pair<int32_t, int32_t>> hw;
  for (const Roi& p : pieces) hw.emplace_back(p.coord.h, p.coord.w);
  EXPECT_EQ(hw, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 3}, {2, 0}, {2, 3}, {4, 0}, {4, 3}}));
  // Sizes run up to the next cut: 2 rows by 3 columns, then 2 rows by the remaining 5.
  EXPECT_EQ(pieces[0].size, (T4<uint32_t>{1, 2, 3, 16}));
  EXPECT_EQ(pieces[1].size, (T4<uint32_t>{1, 2, 5, 16}));
}

}  // namespace
}  // namespace qxdk
