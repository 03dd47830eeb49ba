#include <QApplication>
#include <QCommandLineParser>

#include "app/TForm1.h"

int main(int argc, char** argv) {
  // The program names itself in its usage and messages whatever path started it, as Qt takes
  // both from the first argument.
  char name[] = "korvane";
  if (argc > 0) argv[0] = name;
  QApplication application(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));
  // Qt's own options (-platform, -style, ...) are gone from the arguments by now.
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Downloads firmware into devices on an RS-485 bus through their boot loader."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("package"),
                               QStringLiteral("The package to open: a .zip, or a .ini with its image beside it."),
                               QStringLiteral("[PACKAGE]"));
  parser.process(application);

  korvane::TForm1 Form1;
  const QStringList packages = parser.positionalArguments();
  if (!packages.isEmpty()) Form1.OpenPackageArgument(packages.first());
  Form1.show();
  return application.exec();
}
