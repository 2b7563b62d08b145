// qxdk-resize: resizes a gray or NV12 image (or a region of it) as a march's image resizer does.
#include "tools/common/tool_main.h"
#include "tools/resize/resize_tool.h"

int main(int argc, char** argv) { return qxdk::RunToolMain(argc, argv, qxdk::RunResizeTool); }
