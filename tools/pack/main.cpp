// The entry of qxdk-pack: the tools' start-up around the packing tool.
#include "tools/common/tool_main.h"
#include "tools/pack/pack_tool.h"

int main(int argc, char** argv) {
  qxdk::RunToolMain(argc, argv, qxdk::RunPackTool);
  return 0;
}
