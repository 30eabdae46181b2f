// pontil: a desktop tool for the Linux kernel's Ethernet bridges.
#include <sys/auxv.h>

#include <cstdio>

#include "app.h"

int main(int argc, char **argv) {
  // A start that gained privileges (setuid, setgid, file capabilities) would hand them to the
  // toolkit, which loads code from places that its caller chooses. Changes go through the
  // helper instead.
  if (getauxval(AT_SECURE)) {
    std::fputs(
        "pontil: refusing to run with privileges gained at its start (setuid, setgid or "
        "file capabilities); bridge changes go through pontil-bridge-helper\n",
        stderr);
    return 1;
  }
  return pontil_main(argc, argv);
}
