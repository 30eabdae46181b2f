// pontil's start: the bridges, the toolkit and its command line, the main window, the loop.
#include "app.h"

#include <QApplication>
#include <QCommandLineParser>

#include "bridgelib.h"
#include "main_window.h"

namespace {

void describe_options(QCommandLineParser *parser) {
  parser->setApplicationDescription(
      QStringLiteral("Configure the Linux kernel's Ethernet bridges."));
  parser->addHelpOption();
  parser->addVersionOption();
}

// Help and version need no display: they are answered, and exit, before the toolkit
// insists on one. The toolkit's own options are not known yet and pass unremarked.
// argc by reference: the core application may take options out of argv.
void answer_help_and_version(int &argc, char **argv) {
  QCoreApplication core(argc, argv);
  QCommandLineParser parser;
  describe_options(&parser);
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(QStringLiteral("version"))) parser.showVersion();
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp();
}

// What is left once the toolkit has taken its options: anything unknown ends the program.
void check_command_line(const QApplication &app) {
  QCommandLineParser parser;
  describe_options(&parser);
  parser.process(app);
}

}  // namespace

int pontil_main(int argc, char **argv) {
  // Without usable bridging the list is simply empty; commands report their own failures.
  br_init();
  QApplication::setApplicationName(QStringLiteral("pontil"));
  QApplication::setApplicationVersion(QStringLiteral("0.0"));
  answer_help_and_version(argc, argv);
  QApplication app(argc, argv);
  check_command_line(app);
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  QApplication::exec();
  return 0;
}
