// The MXNet road of the compile driver.
#include "compiler/mxnet_front_end.h"

#include <cerrno>
#include <fstream>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/convert/convert_ir.h"
#include "compiler/model_input_indices.h"
#include "frontend/mxnet/mxnet_input_shapes.h"
#include "frontend/mxnet/mxnet_param_binding.h"
#include "frontend/mxnet/mxnet_params.h"
#include "frontend/mxnet/mxnet_reader.h"
#include "inst/inst.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> ImportMxnetModel(const CompilerCommandLine& command_line) {
  std::vector<std::shared_ptr<Inst>> insts = ReadMxnetSymbolJson(command_line.model_file);
  // The binding takes plain pointers; the graph keeps the ownership.
  std::vector<Inst*> plain;
  plain.reserve(insts.size());
  for (const auto& inst : insts) plain.push_back(inst.get());

  MarkModelInputs(insts);
  AssignModelInputIndices(insts, command_line, {});
  std::vector<std::vector<uint32_t>> shapes;
  for (const std::vector<int32_t>& shape : command_line.input_shapes) {
    // The command line admits positive dimensions only.
    shapes.emplace_back(shape.begin(), shape.end());
  }
  ApplyMxnetInputShapes(insts, shapes);

  {
    // The command line opened the file once; it may have gone or changed since.
    errno = 0;
    std::ifstream probe(command_line.param_file, std::ios::in | std::ios::binary);
    if (!probe.good()) {
      const int error_number = errno;
      ReportErrorAndExit("open mxnet param file (", command_line.param_file, ") error ",
                         StreamErrorText(probe, error_number));
    }
  }
  std::vector<std::string> names;
  std::vector<MxnetParamArray> arrays;
  ReadMxnetParams(command_line.param_file, names, arrays);
  BindMxnetParams(plain, names, arrays);
  FoldBoundedReluTables(insts);
  return insts;
}

std::vector<std::shared_ptr<qxir::Layer>> ConvertMxnetGraphToLayers(const std::vector<std::shared_ptr<Inst>>& insts) {
  ConvertIR converter(insts);
  return converter.Convert();
}

}  // namespace qxdk
