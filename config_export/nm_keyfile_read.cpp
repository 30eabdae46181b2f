// NetworkManager's own keyfile parser, without its daemon: reads one keyfile through libnm,
// completes and checks the connection as NetworkManager does before it takes one, and
// prints it back as NetworkManager writes it (what it leaves out holds its default).
//
// Usage: nm_keyfile_read FILE
// Exits 0 with the keyfile on standard output; 1 with "Error: ..." on standard error where
// NetworkManager would refuse the file or warns about any of its values.
#include <NetworkManager.h>

#include <cstdio>

namespace {

int fail(const char *what, GError **error) {
  std::fprintf(stderr, "Error: %s: %s\n", what, *error ? (*error)->message : "unknown");
  g_clear_error(error);
  return 1;
}

// Every warning of the reader is a value it did not take as written.
gboolean on_warning(GKeyFile *, NMConnection *, NMKeyfileHandlerType type,
                    NMKeyfileHandlerData *data, void *warned) {
  if (type != NM_KEYFILE_HANDLER_TYPE_WARN) return false;
  const char *message = nullptr;
  NMKeyfileWarnSeverity severity;
  nm_keyfile_handler_data_warn_get(data, &message, &severity);
  if (severity < NM_KEYFILE_WARN_SEVERITY_WARN) return true;
  std::fprintf(stderr, "Error: warning: %s\n", message);
  *static_cast<bool *>(warned) = true;
  return true;
}

int read_back(const char *path) {
  GError *error = nullptr;
  GKeyFile *file = g_key_file_new();
  if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) {
    g_key_file_unref(file);
    return fail(path, &error);
  }
  bool warned = false;
  NMConnection *connection =
      nm_keyfile_read(file, "/", NM_KEYFILE_HANDLER_FLAGS_NONE, on_warning, &warned, &error);
  g_key_file_unref(file);
  if (!connection) return fail("read", &error);
  int status = warned ? 1 : 0;
  if (!nm_connection_normalize(connection, nullptr, nullptr, &error)) {
    status = fail("normalize", &error);
  } else if (GKeyFile *written = nm_keyfile_write(connection, NM_KEYFILE_HANDLER_FLAGS_NONE,
                                                  nullptr, nullptr, &error)) {
    gchar *text = g_key_file_to_data(written, nullptr, nullptr);
    std::fputs(text, stdout);
    g_free(text);
    g_key_file_unref(written);
  } else {
    status = fail("write", &error);
  }
  g_object_unref(connection);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nm_keyfile_read FILE\n");
    return 2;
  }
  return read_back(argv[1]);
}
