// qxdk-layout-convert: converts tensor files and gray or NV12 images between the runtime's layouts.
#include "tools/common/tool_main.h"
#include "tools/layout_convert/layout_convert.h"

int main(int argc, char** argv) { return qxdk::RunToolMain(argc, argv, qxdk::RunLayoutConvertTool); }
