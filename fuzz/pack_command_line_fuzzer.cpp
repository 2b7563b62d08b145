// Fuzz target: the qxdk-pack and qxdk-qxm-attach command lines. The input's first byte picks the
// program, the rest is the argument list, arguments separated by NUL bytes; two packed models,
// a description document and the pieces of a model exist in the scratch directory.
#include <cstdint>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "testsupport/qxm/packed_models.h"
#include "tools/attach/attach_tool.h"
#include "tools/pack/pack_tool.h"

namespace {

void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  qxdk::fuzz::WriteScratchFile(name, bytes.data(), bytes.size());
}

void MakeFixtureFiles() {
  using namespace qxdk::packed_test;
  Model a;
  a.name = "alpha";
  a.params = Blob(32, 1);
  a.param_features = {{0, 32}};
  a.inst = FirstGenerationStream(2, {0});
  a.calls = {{0, static_cast<std::uint32_t>(a.inst.size() / 8), 2}};
  Model b = a;
  b.name = "beta";
  Write("a.qxm", MakeFile({a}));
  Write("b.qxm", MakeFile({b}));
  const std::string document = R"({"tag": "t", "models": {"alpha": {"desc_type": "string", "desc": "d"}}})";
  Write("a_desc.json", std::vector<std::uint8_t>(document.begin(), document.end()));
  const Pieces p = MakePieces(a);
  Write("n.qxdesc", p.desc);
  Write("n.qxinst", p.inst);
  Write("n.qxparam", p.param);
  Write("n.qxdi", p.dynamic);
  Write("n.qxdebug", p.debug);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (qxdk::fuzz::PrepareFuzzProcess(), MakeFixtureFiles(), true);
  (void)prepared;
  if (size == 0) return 0;
  const bool attach = (data[0] & 1) != 0;
  qxdk::fuzz::FuzzArguments arguments(attach ? "qxdk-qxm-attach" : "qxdk-pack", data + 1, size - 1);
  try {
    if (attach) {
      qxdk::RunAttachTool(arguments.argc(), arguments.argv());
    } else {
      qxdk::RunPackTool(arguments.argc(), arguments.argv());
    }
  } catch (const qxdk::UserError&) {
    // An error line.
  }
  // An update may have rewritten the fixtures: every run starts from the same files.
  MakeFixtureFiles();
  return 0;
}
