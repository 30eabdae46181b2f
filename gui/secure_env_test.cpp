// Tests that a privileged pontil drops every plugin-loading variable and option, and only those.
#include "secure_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each name here is set to a dummy value and must be gone after a scrub. The names in
// start_variables go through the same call and must survive it.
const char *const plugin_variables[] = {
    "QT_PLUGIN_PATH",      "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME",
    "QT_QPA_GENERIC_PLUGINS", "QT_STYLE_OVERRIDE",        "QT_DEBUG_PLUGINS",
    "GTK_MODULES",         "GTK3_MODULES",                "GTK_PATH",
    "GTK_IM_MODULE_FILE",  "GTK_EXE_PREFIX",              "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR",      "LIBGL_DRIVERS_PATH",          "__EGL_VENDOR_LIBRARY_FILENAMES",
    "__GLX_VENDOR_LIBRARY_NAME",
};
const char *const start_variables[] = {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM",
                                       "WAYLAND_DISPLAY", "HOME"};

// An argv that the function may edit, with the terminating null pointer of a real one.
struct command_line {
  // Owns the characters that pointers refers to. Adding to or changing texts after construction,
  // or copying the struct, could leave pointers aimed at the wrong buffers.
  std::vector<std::string> texts;
  std::vector<char *> pointers;
  int argc = 0;

  explicit command_line(std::vector<std::string> args) : texts(std::move(args)) {
    for (std::string &text : texts) pointers.push_back(text.data());
    // The scrub ends the shortened list by writing a null at argv[kept]. When nothing is dropped,
    // that index equals argc, so this extra slot must exist.
    pointers.push_back(nullptr);
    argc = int(texts.size());
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(pointers[size_t(i)]);
    return out;
  }
};

// Overwrites existing values, HOME included, and restores nothing, so later tests in the same
// process see what is left.
void set_all(const char *const *names, size_t count) {
  for (size_t i = 0; i < count; ++i) setenv(names[i], "/tmp/caller-chosen", 1);
}

TEST(ScrubEnvironment, RemovesEveryPluginVariable) {
  set_all(plugin_variables, std::size(plugin_variables));
  // Null arguments skip the option pass, leaving only the variables to be scrubbed.
  pontil_scrub_environment(nullptr, nullptr);
  for (const char *name : plugin_variables) EXPECT_EQ(getenv(name), nullptr) << name;
}

TEST(ScrubEnvironment, KeepsWhatTheProgramNeedsToStart) {
  set_all(start_variables, std::size(start_variables));
  pontil_scrub_environment(nullptr, nullptr);
  for (const char *name : start_variables) EXPECT_NE(getenv(name), nullptr) << name;
}

TEST(ScrubEnvironment, DropsPluginOptionsWithTheirValues) {
  // "-style" directly follows "--platformtheme=gtk3" to show that an attached value doesn't
  // consume the next argument. The other three dropped options each take one with them, so 11
  // arguments become 4.
  command_line cl({"pontil", "-platformpluginpath", "/tmp/p", "--platformtheme=gtk3", "-style",
                   "fusion", "--plugin", "evdevmouse", "-platform", "offscreen", "--help"});
  pontil_scrub_environment(&cl.argc, cl.pointers.data());
  EXPECT_EQ(cl.left(), (std::vector<std::string>{"pontil", "-platform", "offscreen", "--help"}));
  EXPECT_EQ(cl.pointers[size_t(cl.argc)], nullptr);
}

TEST(ScrubEnvironment, OptionWithoutValueAtTheEndIsDropped) {
  // With argc 3 the option sits at index 2 and has no successor to skip, so argc becomes 2 and the
  // null lands at index 2.
  command_line cl({"pontil", "--version", "-platformpluginpath"});
  pontil_scrub_environment(&cl.argc, cl.pointers.data());
  EXPECT_EQ(cl.left(), (std::vector<std::string>{"pontil", "--version"}));
  EXPECT_EQ(cl.pointers[size_t(cl.argc)], nullptr);
}

TEST(ScrubEnvironment, SimilarNamesAreNotTaken) {
  // "-stylesheet" begins with "style", but the next character is "h", not "=", so it stays. A lone
  // "-" is too short to be matched.
  command_line cl({"pontil", "-platform", "xcb", "-stylesheet", "a.qss", "-pluginsx", "-"});
  pontil_scrub_environment(&cl.argc, cl.pointers.data());
  EXPECT_EQ(cl.left(),
            (std::vector<std::string>{"pontil", "-platform", "xcb", "-stylesheet", "a.qss",
                                      "-pluginsx", "-"}));
}

// A test run is an ordinary exec, so nothing may be removed; the privileged case runs in
// scripts/test-install, against the installed binary with its file capability.
TEST(SecureEnvironment, OrdinaryProcessKeepsItsEnvironment) {
  // Stops here in a secure process, where the expectations below wouldn't hold.
  ASSERT_FALSE(pontil_running_secure());
  setenv("QT_PLUGIN_PATH", "/tmp/caller-chosen", 1);
  command_line cl({"pontil", "-platformpluginpath", "/tmp/p"});
  pontil_secure_environment(&cl.argc, cl.pointers.data());
  EXPECT_STREQ(getenv("QT_PLUGIN_PATH"), "/tmp/caller-chosen");
  EXPECT_EQ(cl.argc, 3);
}

}  // namespace
