// Writes one of the shared network models as a .qxir file, so that scripts can compile the
// ResNet-50-, SE-ResNet-50- and MobileNet-v1-shaped networks with qxdk-cc itself:
//   testsupport_write_network resnet50|se_resnet50|mobilenet_v1 SIDE CLASSES OUT.qxir
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qxir/layer_archive.h"
#include "testsupport/network_models.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s resnet50|se_resnet50|mobilenet_v1 SIDE CLASSES OUT.qxir\n", argv[0]);
    return 2;
  }
  const std::string shape = argv[1];
  qxdk::NetworkOptions options;
  options.input_side = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  options.classes = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (options.input_side < 32 || options.classes == 0) {
    std::fprintf(stderr, "the side must be at least 32 and the classes at least 1\n");
    return 2;
  }
  qxdk::NetworkModel network;
  if (shape == "resnet50") {
    network = qxdk::BuildResNet50Network(options);
  } else if (shape == "se_resnet50") {
    network = qxdk::BuildSeResNet50Network(options);
  } else if (shape == "mobilenet_v1") {
    network = qxdk::BuildMobileNetV1Network(options);
  } else {
    std::fprintf(stderr, "unknown network %s (resnet50, se_resnet50 or mobilenet_v1)\n", shape.c_str());
    return 2;
  }
  qxdk::qxir::SaveQxirModelFile(argv[4], network.layers);
  return 0;
}
