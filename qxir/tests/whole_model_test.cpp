// A model with a layer of every kind: both archive forms reproduce it byte for byte, and every
// damaged form of its binary archive ends as a clear error (never a crash, hang or huge allocation).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/archive_impl.h"
#include "qxir/constant_bytes.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// One layer per kind, in code order, chained through shared tensors: layer i reads the output of
// layer i - 1 and one weight tensor shared by every layer, and writes its own output.
LayerList BuildEveryKindModel() {
  LayerList model;
  auto weight = std::make_shared<Tensor>("shared_weight", std::vector<std::uint32_t>{4, 1, 1, 4}, Tensor::INT8);
  weight->data = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16};
  weight->shift = {5};
  // Every feature carries one shift: the element-wise kinds read their operands at it.
  auto previous = std::make_shared<Tensor>("input", std::vector<std::uint32_t>{1, 8, 8, 4}, Tensor::INT8);
  previous->shift = {2};
  int index = 0;
#define QXIR_LAYER(code, type_name, cls, version, oldest, family)                                            \
  {                                                                                                          \
    auto out = std::make_shared<Tensor>(std::string(#cls) + "_out", std::vector<std::uint32_t>{1, 8, 8, 4}); \
    out->scale = {0.5f};                                                                                     \
    out->shift = {1};                                                                                        \
    auto layer = std::make_shared<cls>();                                                                    \
    layer->name = std::string("layer") + std::to_string(index++);                                            \
    layer->input_tensors = {previous, weight};                                                               \
    layer->output_tensors = {out};                                                                           \
    layer->annotation = #type_name;                                                                          \
    model.push_back(layer);                                                                                  \
    previous = out;                                                                                          \
  }
#include "qxir/layer_kinds.def"
  // The scaled rectifier reads one scale and shift per channel, or one for all.
  for (auto& layer : model) {
    if (auto* relu = dynamic_cast<ScaleRelu*>(layer.get())) {
      relu->scales = {3};
      relu->shifts = {1};
    }
  }
  previous->is_model_output = true;
  return model;
}

void ExpectSharedStructure(const LayerList& model, const char* form) {
  ASSERT_EQ(model.size(), 94u) << form;
  const auto& weight = model[0]->input_tensors[1];
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(model[i]->input_tensors.size(), 2u) << form << " layer " << i;
    EXPECT_EQ(model[i]->input_tensors[1], weight) << form << ": the weight is one object, layer " << i;
    if (i > 0) {
      EXPECT_EQ(model[i]->input_tensors[0], model[i - 1]->output_tensors[0]) << form << " layer " << i;
    }
  }
  EXPECT_TRUE(model.back()->output_tensors[0]->is_model_output) << form;
  EXPECT_EQ(weight.use_count(), 94) << form << ": held by the 94 layers alone";
}

TEST(WholeModelTest, BinaryArchiveOfEveryKindIsReproducedByteForByte) {
  const std::string first = WriteBinary(BuildEveryKindModel());
  const LayerList loaded = ReadBinary(first);
  ExpectSharedStructure(loaded, "binary");
  for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(loaded[i]->name, "layer" + std::to_string(i));
  EXPECT_EQ(WriteBinary(loaded), first);
}

TEST(WholeModelTest, JsonArchiveOfEveryKindIsReproducedTextForText) {
  const std::string first = WriteJson(BuildEveryKindModel());
  const LayerList loaded = ReadJson(first);
  ExpectSharedStructure(loaded, "json");
  EXPECT_EQ(WriteJson(loaded), first);
  EXPECT_EQ(WriteBinary(loaded), WriteBinary(BuildEveryKindModel())) << "JSON keeps everything the binary form holds";
}

TEST(WholeModelTest, EveryTruncationOfTheArchiveThrows) {
  const std::string full = WriteBinary(BuildEveryKindModel());
  ASSERT_GT(full.size(), 1000u);
  // Every cut of the first few hundred bytes, then a spread of cuts through the rest.
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < 400; ++n) cuts.push_back(n);
  for (std::size_t n = 400; n < full.size(); n += 97) cuts.push_back(n);
  cuts.push_back(full.size() - 1);
  for (std::size_t n : cuts) {
    EXPECT_THROW(ReadBinary(full.substr(0, n)), cereal::Exception) << "cut at " << n << " of " << full.size();
  }
}

// Reads damaged bytes in a child: a read refused with the archive library's exception, a
// readable archive whose damaged shape, type or data a constant no longer fills, or a readable
// archive, exits 0; a damaged class version ends with the version report. Any other exception (an
// allocation failure among them) terminates the child with another message.
void Probe(const std::string& bytes) {
  try {
    ReadBinary(bytes);
  } catch (const cereal::Exception&) {
  } catch (const ConstantBytesError&) {
  }
  std::exit(0);
}

bool ExitedCleanlyOrAborted(int status) {
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

TEST(WholeModelDeathTest, HugeCountsInsideTheArchiveAreRefusedBeforeAllocating) {
  const std::string full = WriteBinary(BuildEveryKindModel());
  // Overwrite each 4-byte-aligned word of the first records with an enormous value: wherever it
  // lands (layer count, string length, shape or data count, object id, class version), the reader
  // refuses it or reports the version; an allocation failure or a crash would fail the probe.
  for (std::size_t at = 0; at + 8 <= 600; at += 4) {
    std::string damaged = full;
    const std::uint64_t huge = (UINT64_C(1) << 50) | 7;
    std::memcpy(&damaged[at], &huge, 8);
    EXPECT_EXIT(Probe(damaged), ExitedCleanlyOrAborted, "^$|cannot deserialize incompatible version")
        << "damaged at byte " << at;
  }
}

TEST(WholeModelDeathTest, DamagedArchivesEndWithAnErrorLineOrTheVersionReport) {
  const std::string full = WriteBinary(BuildEveryKindModel());
  // The first layer's class name and its stored class version.
  const std::string name = "qxdk::qxir::QuantiInputLayer";
  const std::size_t name_at = full.find(name);
  ASSERT_NE(name_at, std::string::npos);
  std::string wrong_name = full;
  wrong_name.replace(name_at, name.size(), "qxdk::qxir::QuantiInputLayeX");
  std::string bad_version = full;
  const std::uint32_t version = 9;
  std::memcpy(&bad_version[name_at + name.size() + 4], &version, 4);  // after the object id
  std::string too_many = full;
  const std::uint64_t count = 95;
  std::memcpy(&too_many[0], &count, 8);

  struct Case {
    const char* name;
    std::string bytes;
    bool aborts;
    const char* message;
  };
  const Case kCases[] = {
      {"truncated in the middle", full.substr(0, full.size() / 2), false,
       "^ERROR: Deserialize qxir file model.qxir failed! "},
      {"a class nobody registered", wrong_name, false,
       "^ERROR: Deserialize qxir file model.qxir failed! .*QuantiInputLayeX"},
      {"more layers than the file holds", too_many, false, "^ERROR: Deserialize qxir file model.qxir failed! "},
      {"an unaccepted class version", bad_version, true,
       "^The class qxdk::qxir::QuantiInputLayer with version 1 cannot deserialize incompatible version 9\n$"},
  };
  for (const auto& c : kCases) {
    if (c.aborts) {
      EXPECT_EXIT(ReadBinaryOrReport(c.bytes, "model.qxir"), testing::KilledBySignal(SIGABRT), c.message) << c.name;
    } else {
      EXPECT_EXIT(ReadBinaryOrReport(c.bytes, "model.qxir"), testing::ExitedWithCode(2), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir
