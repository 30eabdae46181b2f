// The toolkit's start on QApplication and QCommandLineParser, and its main loop.
#include "main_loop.h"

#include <QApplication>
#include <QCommandLineParser>

namespace {

void describe_options(QCommandLineParser *parser, const app_identity &identity) {
  parser->setApplicationDescription(QString::fromUtf8(identity.description));
  parser->addHelpOption();
  parser->addVersionOption();
}

// Help and version need no display: they are answered, and exit, before the toolkit
// insists on one. The toolkit's own options are not known yet and pass unremarked.
// argc by reference: the core application may take options out of argv.
void answer_help_and_version(int &argc, char **argv, const app_identity &identity) {
  QCoreApplication core(argc, argv);
  QCommandLineParser parser;
  describe_options(&parser, identity);
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet(QStringLiteral("version"))) parser.showVersion();
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp();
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
  answer_help_and_version(argc, argv, identity);
  QApplication app(argc, argv);
  check_command_line(app, identity);
  start();
  QApplication::exec();
}

// Qt's quit() first asks every window to close, and a property box refuses; exit() ends the
// main loop at once.
void main_quit() { QCoreApplication::exit(0); }
