// The toolkit's start on QApplication and QCommandLineParser, and its main loop.
#include "main_loop.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void describe_options(QCommandLineParser *parser, const app_identity &identity) {
  parser->setApplicationDescription(QString::fromUtf8(identity.description));
  parser->addHelpOption();
  parser->addVersionOption();
}

// The options that Qt's GUI takes for itself (QGuiApplication's and QApplication's, X11's
// among them), and whether each takes the next argument as its value unless it has "=value".
struct toolkit_option {
  const char *name;
  bool takes_value;
};

const toolkit_option toolkit_options[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"session", true},
    {"display", true},         {"geometry", true},
    {"style", true},           {"stylesheet", true},
    {"qmljsdebugger", false},  {"reverse", false},
    {"widgetcount", false},    {"nograb", false},
    {"dograb", false},
};

// Qt reads its own options with one dash or two, the value after "=" or in the next argument.
const toolkit_option *toolkit_option_named(const QString &arg) {
  if (!arg.startsWith('-')) return nullptr;
  const QString name = arg.mid(arg.startsWith(QStringLiteral("--")) ? 2 : 1).section('=', 0, 0);
  for (const toolkit_option &option : toolkit_options)
    if (name == QLatin1String(option.name)) return &option;
  return nullptr;
}

// The arguments without the toolkit's options and their values.
QStringList without_toolkit_options(const QStringList &arguments) {
  QStringList left;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const toolkit_option *option = i > 0 ? toolkit_option_named(arguments[i]) : nullptr;
    if (!option) {
      left.append(arguments[i]);
      continue;
    }
    if (option->takes_value && !arguments[i].contains('=')) ++i;
  }
  return left;
}

// Help, version and an unknown option need no display: they are answered, and exit, before
// the toolkit insists on one. argc by reference: the core application may take options out of
// argv.
void answer_before_the_toolkit(int &argc, char **argv, const app_identity &identity) {
  QCoreApplication core(argc, argv);
  QCommandLineParser parser;
  describe_options(&parser, identity);
  parser.process(without_toolkit_options(QCoreApplication::arguments()));
}

bool is_set(const char *variable) {
  const char *value = std::getenv(variable);
  return value && *value;
}

// Qt reads its own options with one dash or two.
bool names_option(const char *arg, const char *option) {
  if (arg[0] != '-') return false;
  if (arg[1] == '-') ++arg;
  const size_t length = std::strlen(option);
  return std::strncmp(arg + 1, option, length) == 0 &&
         (arg[1 + length] == '\0' || arg[1 + length] == '=');
}

// Without a display Qt's X11 platform aborts the program after lines of its own. A platform
// or a display chosen on the command line or in QT_QPA_PLATFORM is left to Qt.
void refuse_to_start_without_display(int argc, char **argv, const app_identity &identity) {
  if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") || is_set("QT_QPA_PLATFORM")) return;
  for (int i = 1; i < argc; ++i)
    if (names_option(argv[i], "platform") || names_option(argv[i], "display")) return;
  std::fprintf(stderr, "%s: no display to open its windows on (DISPLAY is not set)\n",
               identity.name);
  std::exit(1);
}

// What is left once the toolkit has taken its options: anything unknown ends the program.
void check_command_line(const QApplication &app, const app_identity &identity) {
  QCommandLineParser parser;
  describe_options(&parser, identity);
  parser.process(app);
}

}  // namespace

void app_main(int argc, char **argv, const app_identity &identity, void (*start)()) {
  QApplication::setApplicationName(QString::fromUtf8(identity.name));
  QApplication::setApplicationVersion(QString::fromUtf8(identity.version));
  answer_before_the_toolkit(argc, argv, identity);
  refuse_to_start_without_display(argc, argv, identity);
  QApplication app(argc, argv);
  check_command_line(app, identity);
  start();
  QApplication::exec();
}

// Qt's quit() first asks every window to close, and a property box refuses; exit() ends the
// main loop at once.
void main_quit() { QCoreApplication::exit(0); }
