// pontil: a desktop tool for the Linux kernel's Ethernet bridges.
#include "app.h"

int main(int argc, char **argv) { return pontil_main(argc, argv); }
