// The entry of qxdk-qxm-attach: the tools' start-up around the attach tool.
#include "tools/attach/attach_tool.h"
#include "tools/common/tool_main.h"

int main(int argc, char** argv) {
  qxdk::RunToolMain(argc, argv, qxdk::RunAttachTool);
  return 0;
}
