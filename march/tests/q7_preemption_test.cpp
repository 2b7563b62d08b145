// Whether a first-generation function call may be pre-empted: the walk over its Load, PostProcess
// and Store instructions on both chips.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "isa/q7/q7_instructions.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

using List = std::vector<std::shared_ptr<const BInst>>;

// One instruction of the walk, written as a letter and a field value: 'L' a Load whose first
// slice is the value x 4 (param1), 'P' a PostProcess and 'S' a Store with the value as leading
// flag (param0), '-' an empty entry, 'C' a Check the walk passes over.
struct Step {
  char kind;
  uint32_t value = 0;
};

template <bool kSecondRevision>
List MakeList(const std::vector<Step>& steps) {
  using Load = std::conditional_t<kSecondRevision, isa::Q7ALoad, isa::Q7Load>;
  using PostProcess = std::conditional_t<kSecondRevision, isa::Q7APostProcess, isa::Q7PostProcess>;
  using Store = std::conditional_t<kSecondRevision, isa::Q7AStore, isa::Q7Store>;
  using Check = std::conditional_t<kSecondRevision, isa::Q7ACheck, isa::Q7Check>;
  List list;
  for (const Step& step : steps) {
    switch (step.kind) {
      case 'L': {
        auto load = std::make_shared<Load>();
        load->SetParam1(step.value);
        list.push_back(load);
        break;
      }
      case 'P': {
        auto post_process = std::make_shared<PostProcess>();
        post_process->SetParam0(step.value);
        list.push_back(post_process);
        break;
      }
      case 'S': {
        auto store = std::make_shared<Store>();
        store->SetParam0(step.value);
        list.push_back(store);
        break;
      }
      case 'C':
        list.push_back(std::make_shared<Check>());
        break;
      default:
        list.push_back(nullptr);
        break;
    }
  }
  return list;
}

// 160 slices: a Load from slice group 40 (slice 160) on fills the special storage region.
constexpr uint32_t kSpecial = 40;
constexpr uint32_t kOrdinary = 39;

TEST(CanEnablePreemptionTest, FirstGenerationWalk) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool want;
  };
  const Case kCases[] = {
      {"empty list", {}, true},
      {"post-process before any special load", {{'P', 0}, {'L', kSpecial}, {'S', 1}}, false},
      {"special load, post-process, flagged store", {{'L', kSpecial}, {'P', 0}, {'S', 1}}, true},
      {"special load, flagged store, post-process", {{'L', kSpecial}, {'S', 1}, {'P', 0}}, false},
      {"post-process with its leading flag is accepted", {{'P', 1}, {'C'}}, true},
      {"a load below the special region does not arm", {{'L', kOrdinary}, {'P', 0}, {'S', 1}}, false},
      {"a store without its flag keeps the refusal", {{'L', kSpecial}, {'P', 0}, {'S', 0}}, false},
      {"the last flagged store decides", {{'L', kSpecial}, {'P', 0}, {'S', 1}, {'P', 0}, {'S', 1}}, true},
      {"empty entries are skipped", {{'-'}, {'L', kSpecial}, {'-'}, {'P', 0}, {'-'}, {'S', 1}}, true},
      {"stores alone", {{'S', 0}, {'S', 1}}, true},
  };
  const Q7Q7AConfig velna(false);
  const Q7Q7AConfig velna2(true);
  for (const Case& c : kCases) {
    EXPECT_EQ(velna.CanEnablePreemption(MakeList<false>(c.steps)), c.want) << "velna: " << c.name;
    EXPECT_EQ(velna2.CanEnablePreemption(MakeList<true>(c.steps)), c.want) << "velna2: " << c.name;
  }
}

// Code generation asks through CheckBInstSequence with the call's own list: the same walk, and
// neither the PE mask nor the PE changes the answer.
TEST(CanEnablePreemptionTest, CodeGenerationAsksTheSameWalk) {
  const auto mutable_list = [](const List& list) {
    std::vector<std::shared_ptr<BInst>> binsts;
    for (const auto& inst : list) binsts.push_back(std::const_pointer_cast<BInst>(inst));
    return binsts;
  };
  const Q7Q7AConfig velna(false);
  const Q7Q7AConfig velna2(true);
  const std::vector<Step> safe = {{'L', kSpecial}, {'P', 0}, {'-'}, {'S', 1}};
  const std::vector<Step> unsafe = {{'P', 0}, {'L', kSpecial}, {'S', 1}};
  for (uint32_t pe : {0u, 3u}) {
    EXPECT_TRUE(velna.CheckBInstSequence(1u << pe, mutable_list(MakeList<false>(safe)), pe));
    EXPECT_FALSE(velna.CheckBInstSequence(1u << pe, mutable_list(MakeList<false>(unsafe)), pe));
    EXPECT_TRUE(velna2.CheckBInstSequence(1u << pe, mutable_list(MakeList<true>(safe)), pe));
    EXPECT_FALSE(velna2.CheckBInstSequence(1u << pe, mutable_list(MakeList<true>(unsafe)), pe));
  }
  EXPECT_DEATH(velna.CheckBInstSequence(1, mutable_list(MakeList<true>({{'S', 1}})), 0),
               "a hardware instruction of the other chip in a function call of VELNA\n");
}

TEST(CanEnablePreemptionTest, FirstChipNopAndReturnEndTheCallsOfBoth) {
  // The assembler's Nop and Return are the first chip's classes on either chip.
  for (const bool second : {false, true}) {
    const Q7Q7AConfig config(second);
    List list = second ? MakeList<true>({{'L', kSpecial}, {'P', 0}, {'S', 1}}) : MakeList<false>({{'P', 0}});
    list.push_back(std::make_shared<isa::Q7Nop>());
    list.push_back(std::make_shared<isa::Q7Return>());
    EXPECT_EQ(config.CanEnablePreemption(list), second) << (second ? "velna2" : "velna");
  }
}

TEST(CanEnablePreemptionDeathTest, InstructionOfTheOtherChip) {
  EXPECT_DEATH(Q7Q7AConfig(false).CanEnablePreemption(MakeList<true>({{'S', 1}})),
               "a hardware instruction of the other chip in a function call of VELNA\n");
  EXPECT_DEATH(Q7Q7AConfig(true).CanEnablePreemption(MakeList<false>({{'L', kSpecial}})),
               "a hardware instruction of the other chip in a function call of VELNA2\n");
}

// The words of `list`, an empty word for an empty entry.
std::vector<std::vector<uint8_t>> Words(const List& list) {
  std::vector<std::vector<uint8_t>> words;
  for (const auto& inst : list) {
    words.emplace_back(inst == nullptr ? 0 : 8);
    if (inst != nullptr) inst->Encode(words.back().data());
  }
  return words;
}

TEST(CanEnablePreemptionTest, EncodedWordsThroughTheDecoder) {
  const Q7Q7AConfig velna(false);
  const Q7Q7AConfig velna2(true);
  // Nothing to decode: the walk answers for an empty call.
  EXPECT_TRUE(velna.CanEnablePreemption(1, {}, 0));
  EXPECT_TRUE(velna2.CanEnablePreemption(1, {{}, {}}, 0));
  // The words decode to the instructions they came from, so the answers are the walk's.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool want;
  };
  const Case kCases[] = {
      {"post-process before any special load", {{'P', 0}, {'L', kSpecial}, {'S', 1}}, false},
      {"special load, post-process, flagged store", {{'L', kSpecial}, {'P', 0}, {'C'}, {'S', 1}}, true},
      {"empty words are skipped", {{'-'}, {'L', kSpecial}, {'-'}, {'P', 0}, {'S', 0}}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(velna.CanEnablePreemption(1, Words(MakeList<false>(c.steps)), 0), c.want) << "velna: " << c.name;
    EXPECT_EQ(velna2.CanEnablePreemption(1, Words(MakeList<true>(c.steps)), 0), c.want) << "velna2: " << c.name;
  }
}

TEST(CanEnablePreemptionDeathTest, WordOfAnUnknownOpcode) {
  // Opcode 39 has no kind: top byte 0x9C.
  const std::vector<std::vector<uint8_t>> words = {{0, 0, 0, 0, 0, 0, 0, 0x9C}};
  EXPECT_EXIT(Q7Q7AConfig(false).CanEnablePreemption(1, words, 0), ::testing::ExitedWithCode(2),
              "^ERROR: unrecognized q7 opcode 39\n$");
  EXPECT_EXIT(Q7Q7AConfig(true).CanEnablePreemption(1, words, 0), ::testing::ExitedWithCode(2),
              "^ERROR: unrecognized q7a opcode 39\n$");
}

}  // namespace
}  // namespace qxdk
