// Timing of Encode over 1,000,000 mixed second-generation instructions against a plain loop that
// ORs the same field values at the same shifts from an array (the target: within 2 times it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/ratio_main.h"
#include "isa/v31/v31_binst.h"

namespace qxdk::isa {
namespace {

constexpr size_t kInsts = 1000000;

// The plain loop's input: per instruction its constant bits and its fields' codes and places.
struct PlainField {
  // May carry bits above the field's width: a negative value arrives sign-extended to 32 bits and
  // the mask cuts it.
  uint32_t code;
  uint32_t shift;
  // Starts at bit 0 and is applied before the shift: a 10-bit field has 0x3FF wherever it sits.
  uint64_t mask;
};
// Its fields are the field_count entries of Mix::fields from first_field on, so all instructions
// share one flat array.
struct PlainInst {
  uint64_t constant;
  uint32_t first_field;
  uint32_t field_count;
};

// insts[i] and plain[i] are the same instruction in two forms; the comparison in BM_V31Encode
// depends on this pairing.
struct Mix {
  V31BInstList insts;
  std::vector<PlainInst> plain;
  std::vector<PlainField> fields;
};

// Builds one instruction: each field gets a random code within its limit through its setter, and
// the same code goes to the plain loop's array with the field's place in the word.
class Builder {
 public:
  // Opens the plain entry at once, its first field at the present end of the field array. Field
  // counts into the last entry, so one Builder must be done before the next is made on the same
  // Mix.
  Builder(Mix& mix, std::mt19937& rng, uint64_t constant) : mix_(mix), rng_(rng) {
    mix_.plain.push_back({constant, static_cast<uint32_t>(mix_.fields.size()), 0});
  }
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(rng_() % bound); }
  // Hands one code to both sides: the setter puts it in the instruction and the array keeps it
  // with its place. first is the field's lowest bit, so first 12 and width 4 cover bits 12 to 15.
  template <typename Set>
  void Field(uint32_t code, uint32_t first, uint32_t width, Set set) {
    set(code);
    const uint64_t mask = width == 32 ? 0xFFFFFFFFu : (uint64_t{1} << width) - 1;
    mix_.fields.push_back({code, first, mask});
    ++mix_.plain.back().field_count;
  }
  // To be called once per Builder: the constructor has already added the plain entry, and a
  // missing or second call would misalign all later pairs.
  void Finish(std::shared_ptr<V31BInst> inst) { mix_.insts.push_back(std::move(inst)); }

 private:
  Mix& mix_;
  std::mt19937& rng_;
};

using Adder = void (*)(Mix&, std::mt19937&);

// One entry per instruction class. The constant given to Builder holds set bits that lie outside
// the fields, and the field places must agree with what Encode writes. TheMix picks entries by
// random index, so adding or reordering them changes the mix.
const Adder kAdders[] = {
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0);
      auto i = std::make_shared<V31Repeat>();
      b.Field(5 + b.Below(2), 0, 4, [&](uint32_t v) { i->SetModule(static_cast<module_selector_t>(v)); });
      b.Field(b.Below(16), 12, 4, [&](uint32_t v) { i->SetRepeatRegister(v); });
      b.Field(b.Below(65536), 16, 16, [&](uint32_t v) { i->SetRepeatStart(v); });
      b.Field(b.Below(65536), 32, 16, [&](uint32_t v) { i->SetRepeatSize(v); });
      // Adds no bits, but gives the plain loop a field to OR for this setter as well.
      b.Field(0, 48, 12, [&](uint32_t v) { i->SetRepeatReserved(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x010);
      auto i = std::make_shared<V31TensorRange>();
      b.Field(b.Below(8), 0, 4, [&](uint32_t v) { i->SetModule(static_cast<module_selector_t>(v)); });
      b.Field(b.Below(4), 6, 2, [&](uint32_t v) { i->SetTensorSelector(static_cast<tensor_selector_t>(v)); });
      b.Field(b.Below(768), 12, 10, [&](uint32_t v) { i->SetRangeSliceId(v); });
      b.Field(b.Below(1024), 22, 10, [&](uint32_t v) { i->SetRangeSliceOffset(v); });
      b.Field(b.Below(32768), 32, 15, [&](uint32_t v) { i->SetRangeSize(v); });
      b.Field(b.Below(2), 47, 1, [&](uint32_t v) { i->SetRangeSizePow2(v != 0); });
      b.Field(b.Below(16384), 48, 14, [&](uint32_t v) { i->SetRangeStart(v); });
      b.Field(b.Below(4), 62, 2, [&](uint32_t v) { i->SetElementType(static_cast<element_type_t>(v)); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x020);
      auto i = std::make_shared<V31TensorSize>();
      b.Field(b.Below(8), 0, 4, [&](uint32_t v) { i->SetModule(static_cast<module_selector_t>(v)); });
      b.Field(b.Below(4), 6, 2, [&](uint32_t v) { i->SetTensorSelector(static_cast<tensor_selector_t>(v)); });
      b.Field(b.Below(4096), 12, 12, [&](uint32_t v) { i->SetSizeH(v); });
      b.Field(b.Below(4096), 28, 12, [&](uint32_t v) { i->SetSizeW(v); });
      b.Field(b.Below(8192), 44, 13, [&](uint32_t v) { i->SetSizeC(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x030);
      auto i = std::make_shared<V31TensorStride>();
      b.Field(b.Below(8), 0, 4, [&](uint32_t v) { i->SetModule(static_cast<module_selector_t>(v)); });
      b.Field(b.Below(4), 6, 2, [&](uint32_t v) { i->SetTensorSelector(static_cast<tensor_selector_t>(v)); });
      // Four 13-bit fields at 12, 25, 38 and 51 fill the word without a gap up to bit 63.
      b.Field(b.Below(8192), 12, 13, [&](uint32_t v) { i->SetStrideC(v); });
      b.Field(b.Below(8192), 25, 13, [&](uint32_t v) { i->SetStrideW(v); });
      b.Field(b.Below(8192), 38, 13, [&](uint32_t v) { i->SetStrideH(v); });
      b.Field(b.Below(8192), 51, 13, [&](uint32_t v) { i->SetStrideN(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x800);
      auto i = std::make_shared<V31Check>();
      // Goes with the 0x800 in the constant; with one and not the other, bit 11 would differ and
      // the comparison would fail.
      i->SetGo(true);
      // In bit order: entry k lands on bit 13 + k, from SetWaitConvA at 13 to SetWaitConvB at 19.
      void (V31Check::*const kFlags[])(bool) = {
          &V31Check::SetWaitConvA, &V31Check::SetWaitEltwise, &V31Check::SetWaitTransform, &V31Check::SetWaitDsu,
          &V31Check::SetWaitLoad,  &V31Check::SetWaitStore,   &V31Check::SetWaitConvB};
      for (uint32_t k = 0; k < 7; ++k) {
        b.Field(b.Below(2), 13 + k, 1, [&](uint32_t v) { ((*i).*kFlags[k])(v != 0); });
      }
      b.Field(b.Below(2), 28, 1, [&](uint32_t v) { i->SetExtTnx(v != 0); });
      b.Field(b.Below(2), 29, 1, [&](uint32_t v) { i->SetState0(v != 0); });
      b.Field(b.Below(2), 30, 1, [&](uint32_t v) { i->SetState1(v != 0); });
      // Drawn directly, since the field takes all 32 bits and Below cannot be given a bound of
      // 2^32 in a uint32_t.
      b.Field(static_cast<uint32_t>(rng()), 32, 32, [&](uint32_t v) { i->SetCheckCount(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x100);
      auto i = std::make_shared<V31Conv>();
      b.Field(b.Below(2) == 0 ? 1 : 7, 0, 4, [&](uint32_t v) { i->SetConvSelector(static_cast<conv_selector_t>(v)); });
      // In bit order: entry k lands on bit 12 + k, so the fourteen flags cover bits 12 to 25 and
      // the pass starts at 26.
      void (V31Conv::*const kFlags[])(bool) = {
          &V31Conv::SetConvFlag0,      &V31Conv::SetConvFlag1,     &V31Conv::SetConvFlag2,
          &V31Conv::SetConvFlag3,      &V31Conv::SetSuminEnable,   &V31Conv::SetFinFullBlockW,
          &V31Conv::SetFoutFullBlockW, &V31Conv::SetConvFlag7,     &V31Conv::SetOutputScaleEnable,
          &V31Conv::SetConvFlag9,      &V31Conv::SetConvFlag10,    &V31Conv::SetConvFlag11,
          &V31Conv::SetConvFlag12,     &V31Conv::SetFusaCompEnable};
      for (uint32_t k = 0; k < 14; ++k) {
        b.Field(b.Below(2), 12 + k, 1, [&](uint32_t v) { ((*i).*kFlags[k])(v != 0); });
      }
      b.Field(b.Below(3), 26, 2, [&](uint32_t v) { i->SetConvPass(v); });
      b.Field(b.Below(4), 28, 2, [&](uint32_t v) { i->SetSubKernelCount(v); });
      b.Field(b.Below(1024), 30, 10, [&](uint32_t v) { i->SetBiasSliceOffset(v); });
      // 192 is 768 / 4, a quarter of the slice-id bound used for the tensor range word; the 8 bits
      // alone would allow 255.
      b.Field(b.Below(192), 40, 8, [&](uint32_t v) { i->SetBiasSliceIdDiv4(v); });
      b.Field(0, 48, 8, [&](uint32_t v) { i->SetConvReservedA(v); });
      b.Field(0, 56, 8, [&](uint32_t v) { i->SetConvReservedB(static_cast<int32_t>(v)); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x102);
      auto i = std::make_shared<V31Eltwise>();
      const int32_t a = static_cast<int32_t>(b.Below(65536)) - 32768;
      // The setter takes the signed value and ignores the code. For -1 the code is 0xFFFFFFFF,
      // which the 16-bit mask cuts to 0xFFFF; unmasked it would run into value B at bit 28.
      b.Field(static_cast<uint32_t>(a), 12, 16, [&](uint32_t) { i->SetEltwiseValueA(a); });
      b.Field(b.Below(65536), 28, 16, [&](uint32_t v) { i->SetEltwiseValueB(v); });
      b.Field(b.Below(4), 44, 2, [&](uint32_t v) { i->SetModeValue(v); });
      b.Field(b.Below(16), 46, 4, [&](uint32_t v) { i->SetFuncCodeB(v); });
      b.Field(b.Below(16), 50, 4, [&](uint32_t v) { i->SetFuncCodeA(v); });
      b.Field(b.Below(3), 54, 2, [&](uint32_t v) { i->SetSquantiMode(static_cast<squanti_mode_t>(v)); });
      b.Field(b.Below(256), 56, 8, [&](uint32_t v) { i->SetEltwiseCount(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x155 | 0x800);
      auto i = std::make_shared<V31Load>();
      i->SetGo(true);
      // A signed 28-bit range, -134217728 to 134217727. The draw is made signed before the
      // subtraction, so that low draws give negative addresses instead of wrapping.
      const int32_t address = static_cast<int32_t>(rng() % (1u << 28)) - (1 << 27);
      b.Field(b.Below(12), 12, 4, [&](uint32_t v) { i->SetAddressRegister(v); });
      b.Field(static_cast<uint32_t>(address), 16, 28, [&](uint32_t) { i->SetDdrAddress(address); });
      b.Field(b.Below(2), 44, 1, [&](uint32_t v) { i->SetAbsoluteAddress(v != 0); });
      b.Field(b.Below(4), 45, 2, [&](uint32_t v) { i->SetLoadMode(static_cast<load_mode_t>(v)); });
      b.Field(b.Below(8192), 47, 13, [&](uint32_t v) { i->SetStartRow(v); });
      b.Field(b.Below(12), 60, 4, [&](uint32_t v) { i->SetStrideRegister(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x156 | 0x800);
      auto i = std::make_shared<V31Store>();
      i->SetGo(true);
      const int32_t address = static_cast<int32_t>(rng() % (1u << 28)) - (1 << 27);
      b.Field(b.Below(12), 12, 4, [&](uint32_t v) { i->SetAddressRegister(v); });
      b.Field(static_cast<uint32_t>(address), 16, 28, [&](uint32_t) { i->SetDdrAddress(address); });
      b.Field(b.Below(2), 44, 1, [&](uint32_t v) { i->SetAbsoluteAddress(v != 0); });
      // Three bits with codes 0 to 5, where the load word has a two-bit mode, so the next field
      // starts at 48 and not 47.
      b.Field(b.Below(6), 45, 3, [&](uint32_t v) { i->SetStoreMode(static_cast<store_mode_t>(v)); });
      b.Field(b.Below(16384), 48, 14, [&](uint32_t v) { i->SetCompressedSize(v); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x103);
      auto i = std::make_shared<V31Transform>();
      b.Field(b.Below(16), 12, 4, [&](uint32_t v) { i->SetTransformMode(static_cast<transform_mode_t>(v)); });
      b.Field(b.Below(3), 16, 2, [&](uint32_t v) { i->SetFinStepH(v); });
      b.Field(b.Below(2), 18, 1, [&](uint32_t v) { i->SetFoutStepHMinus1(v); });
      b.Field(b.Below(3), 20, 2, [&](uint32_t v) { i->SetFinStepW(v); });
      b.Field(b.Below(2), 22, 1, [&](uint32_t v) { i->SetFoutStepWMinus1(v); });
      b.Field(b.Below(32), 24, 5, [&](uint32_t v) { i->SetFinStartW(v); });
      b.Field(b.Below(32), 32, 5, [&](uint32_t v) { i->SetFoutStartW(v); });
      b.Field(b.Below(2), 40, 1, [&](uint32_t v) { i->SetFinStartH(v); });
      b.Field(b.Below(2), 41, 1, [&](uint32_t v) { i->SetFoutStartH(v); });
      // The field is eight bits wide, 42 to 49, but the flag sends just 0 or 1.
      b.Field(b.Below(2), 42, 8, [&](uint32_t v) { i->SetInPlace(v != 0); });
      b.Finish(i);
    },
    [](Mix& mix, std::mt19937& rng) {
      Builder b(mix, rng, 0x130);
      auto i = std::make_shared<V31LoadStoreDdrStride>();
      b.Field(5 + b.Below(2), 0, 4, [&](uint32_t v) { i->SetModule(static_cast<module_selector_t>(v)); });
      b.Field(b.Below(1u << 26), 12, 26, [&](uint32_t v) { i->SetDdrStride0(v); });
      b.Field(b.Below(1u << 26), 38, 26, [&](uint32_t v) { i->SetDdrStride1(v); });
      b.Finish(i);
    },
};

// Builds the mix on the first call and shares it, so both benchmarks work on the same
// instructions. The fixed seed makes std::mt19937 give the same sequence of draws in each run.
const Mix& TheMix() {
  static const Mix mix = [] {
    Mix m;
    std::mt19937 rng(31);
    // The instruction count is known ahead; the number of fields is not, as it depends on the
    // classes drawn, from 3 for the DDR stride word to 21 for the convolution.
    m.insts.reserve(kInsts);
    m.plain.reserve(kInsts);
    for (size_t i = 0; i < kInsts; ++i) kAdders[rng() % std::size(kAdders)](m, rng);
    return m;
  }();
  return mix;
}

// out must have room for one word per plain entry. A repeat word with module 5, register 3 and its
// other fields 0 becomes 5 | 3 << 12 = 0x3005.
void PlainLoop(const Mix& mix, uint64_t* out) {
  const PlainField* fields = mix.fields.data();
  for (size_t i = 0; i < mix.plain.size(); ++i) {
    const PlainInst& p = mix.plain[i];
    uint64_t word = p.constant;
    for (uint32_t k = 0; k < p.field_count; ++k) {
      const PlainField& f = fields[p.first_field + k];
      // Masked first, so that sign bits do not reach the neighbouring fields, and widened to 64
      // bits, since the shifts go up to 62 and a 32-bit value cannot take them.
      word |= (uint64_t{f.code} & f.mask) << f.shift;
    }
    out[i] = word;
  }
}

// Each instruction writes its word at out, which then moves on by 8, so the buffer needs 8 bytes
// per instruction.
void EncodeAll(const Mix& mix, uint8_t* out) {
  for (const auto& inst : mix.insts) {
    inst->Encode(out);
    out += 8;
  }
}

void BM_V31Encode(benchmark::State& state) {
  const Mix& mix = TheMix();
  std::vector<uint8_t> out(8 * kInsts);
  std::vector<uint64_t> want(kInsts);
  PlainLoop(mix, want.data());
  EncodeAll(mix, out.data());
  // Checked once, outside the time. memcmp sets Encode's bytes against uint64_t words as the host
  // stores them, so a match needs a host with the byte order Encode writes. After SkipWithError
  // the timed loop does not run.
  if (std::memcmp(out.data(), want.data(), out.size()) != 0) state.SkipWithError("Encode differs from the plain loop");
  for (auto _ : state) {
    EncodeAll(mix, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_V31Encode)->Unit(benchmark::kMillisecond);

void BM_V31PlainOrLoop(benchmark::State& state) {
  const Mix& mix = TheMix();
  std::vector<uint64_t> out(kInsts);
  for (auto _ : state) {
    PlainLoop(mix, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
// Registered without Repetitions, so the name that main looks up carries no suffix.
BENCHMARK(BM_V31PlainOrLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk::isa

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"second-generation Encode / plain OR loop", "BM_V31Encode", "BM_V31PlainOrLoop", 2.0}});
}
