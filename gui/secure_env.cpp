// Keeps pontil, when it holds a raised capability, from loading code its caller chose.
#include "secure_env.h"

#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Variables that make Qt, or a library Qt starts, load code from a caller's path or by a
// caller's choice. The dynamic loader already ignores LD_* in a secure process; these it
// does not know about. QT_QPA_PLATFORM stays: once the paths below are gone it can only
// name an installed windowing plugin, and the program cannot start without one.
constexpr const char *unsafe_variables[] = {
    "QT_PLUGIN_PATH",               // adds directories every Qt plugin is loaded from
    "QT_QPA_PLATFORM_PLUGIN_PATH",  // a directory the windowing plugin is loaded from
    "QT_QPA_PLATFORMTHEME",         // a theme plugin; the gtk3 theme also starts GTK
    "QT_QPA_GENERIC_PLUGINS",       // extra input plugins, loaded by name
    "QT_STYLE_OVERRIDE",            // a widget style plugin, loaded by name
    "QT_DEBUG_PLUGINS",             // reports the plugin search, which stays closed here
    "GTK_MODULES",                  // modules GTK loads into every program it starts
    "GTK3_MODULES",                 // the same, for GTK 3 only
    "GTK_PATH",                     // directories of GTK modules, engines, input methods
    "GTK_IM_MODULE_FILE",           // a file naming the input-method modules GTK loads
    "GTK_EXE_PREFIX",               // the prefix GTK looks for its modules under
    "GIO_EXTRA_MODULES",            // directories GLib loads GIO modules from
    "GIO_MODULE_DIR",               // replaces GLib's own GIO module directory
    "LIBGL_DRIVERS_PATH",           // Mesa's driver directories; Mesa checks only uid
    "LIBGL_DRIVERS_DIR",            // the older name of the same
    "__EGL_VENDOR_LIBRARY_DIRS",    // directories of EGL vendor descriptions
    "__EGL_VENDOR_LIBRARY_FILENAMES",  // EGL vendor descriptions, each naming a library
    "__GLX_VENDOR_LIBRARY_NAME",    // part of the GLX library file name that is opened
};

// Qt's own command-line options of the same kind; all but the first pick a plugin by name.
struct unsafe_option {
  const char *name;
  bool takes_value;
};
constexpr unsafe_option unsafe_options[] = {
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"style", true},
};

// Qt takes "-name value" and "--name value"; "-name=value" is matched too, to be safe.
const unsafe_option *match_option(std::string_view arg, bool *value_attached) {
  if (arg.size() < 2 || arg[0] != '-') return nullptr;
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  for (const unsafe_option &option : unsafe_options) {
    std::string_view name = option.name;
    if (arg == name) {
      *value_attached = false;
      return &option;
    }
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
        arg[name.size()] == '=') {
      *value_attached = true;
      return &option;
    }
  }
  return nullptr;
}

void scrub_variables() {
  for (const char *name : unsafe_variables) unsetenv(name);
}

void scrub_options(int *argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    bool value_attached = false;
    const unsafe_option *option = match_option(argv[i], &value_attached);
    if (!option) {
      argv[kept++] = argv[i];
      continue;
    }
    std::fprintf(stderr, "pontil: ignoring %s: not honoured with raised privileges\n",
                 argv[i]);
    if (option->takes_value && !value_attached && i + 1 < *argc) ++i;
  }
  *argc = kept;
  argv[kept] = nullptr;
}

}  // namespace

bool pontil_running_secure(void) { return getauxval(AT_SECURE) != 0; }

void pontil_scrub_environment(int *argc, char **argv) {
  scrub_variables();
  if (argc && argv && *argc > 0) scrub_options(argc, argv);
}

void pontil_secure_environment(int *argc, char **argv) {
  if (pontil_running_secure()) pontil_scrub_environment(argc, argv);
}
