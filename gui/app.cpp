// pontil's start: the bridges, the toolkit and its command line, the main window, the loop.
#include "app.h"

#include "bridgelib.h"
#include "main_window.h"
#include "notifier.h"

#include "toolkit/main_loop.h"

namespace {

const app_identity identity = {"pontil", "0.0", "Configure the Linux kernel's Ethernet bridges."};

// The windows follow the kernel's own notices from the start.
void show_main_window() {
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  pontil_listen_to_kernel();
}

}  // namespace

int pontil_main(int argc, char **argv) {
  // Without usable bridging the list is simply empty; commands report their own failures.
  br_init();
  app_main(argc, argv, identity, show_main_window);
  return 0;
}
