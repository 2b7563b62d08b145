// qxdk-perf: estimates the performance of every model of a packed model file.
#include "tools/common/tool_main.h"
#include "tools/perf/perf_tool.h"

int main(int argc, char** argv) { return qxdk::RunToolMain(argc, argv, qxdk::RunPerfTool); }
