// Appends "PID CapEff: HEX" to the marker file the moment a process loads this library.
//
// Loaded as a GTK module, a Vulkan library, a Mesa driver or any other piece of code a
// toolkit fetches from a place its user chose, it tells which process ran code of the user's
// choosing, and with which capabilities.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Runs at load time, before the loading program asks the library for anything.
__attribute__((constructor)) void record() {
  char status[4096] = {};
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, status, sizeof status - 1) < 0) status[0] = '\0';
    close(fd);
  }
  const char *capabilities = std::strstr(status, "CapEff:\t");
  char line[64];
  int n = std::snprintf(line, sizeof line, "%d CapEff: %.16s\n", int(getpid()),
                        capabilities ? capabilities + 8 : "unknown");
  int out = open(MARKER_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (out < 0) return;
  if (write(out, line, size_t(n)) < 0) line[0] = '\0';
  close(out);
}

}  // namespace
