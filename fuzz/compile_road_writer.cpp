// Writes the model that one input of the compile-road fuzz target stands for as a .qxir file and
// prints its march, so that a finding can be kept as a test file.
// Usage: qxdk_compile_road_writer <input> <model.qxir>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fuzz/compile_road_model.h"
#include "qxir/layer_archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <input> <model.qxir>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[0] << ": cannot read " << argv[1] << "\n";
    return 2;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const qxdk::fuzz::CompileRoadModel model =
      qxdk::fuzz::BuildCompileRoadModel(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  qxdk::qxir::SaveQxirModelFile(argv[2], model.layers);
  std::cout << model.march << "\n";
  return 0;
}
