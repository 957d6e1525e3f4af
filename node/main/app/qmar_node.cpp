// qmar-node: the Quillmar full node.
#include "node/main/node_main.h"

int main(int argc, char** argv) { qmar::run_node_program(argc, argv); }
