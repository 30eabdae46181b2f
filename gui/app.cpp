// pontil's start: the bridges, the toolkit and its command line, the main window, the loop.
#include "app.h"

#include <string>

#include "bridgelib.h"
#include "check_command.h"
#include "export_command.h"
#include "main_window.h"
#include "notifier.h"

#include "topology_log.h"

#include "toolkit/main_loop.h"

namespace {

// The export's options are answered before the toolkit starts; --help shows them here.
const std::string description = std::string("Configure the Linux kernel's Ethernet bridges.\n\n")
                                    .append(pontil_export_help)
                                    .append("\n")
                                    .append(pontil_check_help);
const app_identity identity = {"pontil", "0.0", description.c_str()};

// The windows follow the kernel's own notices from the start. The re-read that listening
// starts with fills the list; without notices it is filled from the model read at start.
void show_main_window() {
  pontil_construct_main_window();
  if (!pontil_listen_to_kernel()) pontil_construct_bridge_list();
  pontil_start_topology_log();  // after the first read of the model
}

}  // namespace

int pontil_main(int argc, char **argv) {
  // An export or a check runs without a display: the toolkit is never started for it.
  int status = 0;
  if (pontil_export_command(argc, argv, &status)) return status;
  if (pontil_check_command(argc, argv, &status)) return status;
  // Without usable bridging the list is simply empty; commands report their own failures.
  br_init();
  app_main(argc, argv, identity, show_main_window);
  return 0;
}
