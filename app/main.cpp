#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/FileNameText.h"
#include "app/GuardedApplication.h"
#include "app/StationView.h"
#include "app/TForm1.h"
#include "core/CommandLine.h"
#include "core/Ledger.h"
#include "core/RunResult.h"
#include "core/SerialSource.h"

namespace {

// korvane-cli's code for wrong usage.
constexpr int kWrongUsage = static_cast<int>(korvane::RunResult::WrongChoice);

// A line a code of korvane-cli's table, in its few words.
QString ExitCodeBriefs() {
  QString text;
  for (const korvane::ExitCodeRow& row : korvane::kExitCodes)
    text += QStringLiteral("  %1 %2\n").arg(static_cast<int>(row.Result), -4).arg(QString::fromUtf8(row.Brief));
  return text;
}

int Refuse(const QString& text) {
  std::fprintf(stderr, "korvane: %s\nTry 'korvane --help' for more information.\n", qPrintable(text));
  return kWrongUsage;
}

// An option of the table as QCommandLineParser names it: its long name without the dashes.
QString Key(korvane::Option id) {
  const std::string_view name = korvane::LongName(korvane::OptionOf(id)).substr(2);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// The program's own options: a "--" option that is none of them is refused before any
// display is asked for.
bool IsOwnLongOption(const std::string& argument) {
  const std::string name = argument.substr(0, argument.find('='));
  for (const char* own : {"--help", "--help-all", "--version"})
    if (name == own) return true;
  for (const korvane::OptionRow& row : korvane::kOptions)
    if (korvane::Offers(row, korvane::Program::Window) && name == korvane::LongName(row)) return true;
  return false;
}

bool AsksForHelpOrVersion(const std::string& argument) {
  for (const char* option : {"-h", "-?", "--help", "--help-all", "-V", "--version"})
    if (argument == option) return true;
  return false;
}

// Where nothing can show a window (no X or Wayland display named, no Qt platform chosen),
// QApplication would abort: say why instead.
bool HasDisplay() {
#if defined(__linux__)
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
#else
  return true;
#endif
}

// The command line as the user typed it. On Windows Qt reads the wide command line only while
// argv is as the system gave it; main() renames argv[0], so Qt's list comes from the ANSI code
// page, where a package under "固件" arrives as "??". The wide one is taken there, word for
// word where Qt kept every word (it drops its own options, such as -platform).
QStringList ProgramArguments() {
  QStringList arguments = QCoreApplication::arguments();
#ifdef _WIN32
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    if (count == arguments.size())
      for (int i = 1; i < count; ++i) arguments[i] = QString::fromWCharArray(wide[i]);
    LocalFree(wide);
  }
#endif
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  // The program names itself in its usage and messages whatever path started it, as Qt takes
  // both from the first argument.
  char name[] = "korvane";
  if (argc > 0) argv[0] = name;
  // Help, version and a wrong option need no display, as with any program.
  bool textOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (AsksForHelpOrVersion(argument)) textOnly = true;
    if (argument.rfind("--", 0) == 0 && !IsOwnLongOption(argument))
      return Refuse(QStringLiteral("unknown option '%1'").arg(QString::fromLocal8Bit(argv[i])));
  }
  std::unique_ptr<QCoreApplication> application;
  if (textOnly) {
    application = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    if (!HasDisplay()) {
      std::fprintf(stderr,
                   "korvane: there is no display to show the window on (DISPLAY is not set); start it "
                   "on a desktop, or download with korvane-cli\n");
      return kWrongUsage;
    }
    application = std::make_unique<korvane::GuardedApplication>(argc, argv);
  }
  // The name under which settings and run records are kept, whatever the file is called.
  QCoreApplication::setApplicationName(QStringLiteral("korvane"));
  QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));
  // Qt's own options (-platform, -style, ...) are gone from the arguments by now.
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Downloads firmware into devices on an RS-485 bus through their boot loader.\n"
                     "\n"
                     "Every run leaves its report (JSON Lines) and traffic log, as korvane-cli's\n"
                     "--report and --log, in the folder runs/ of the user's data folder; the last\n"
                     "500 runs are kept, or as many as the details view (F2) is set to keep; a\n"
                     "station's boards, in a folder of each station's own, are never removed.\n"
                     "With --start --exit the exit code is korvane-cli's:\n") +
      ExitCodeBriefs() +
      QStringLiteral("\n"
                     "--station opens a production station on PACKAGE, each --port a fixture\n"
                     "(--port may be given up to 32 times): boards are put in, programmed, and\n"
                     "taken out, one after the other, each slot with its counters. Stop ends it;\n"
                     "closing it exits with korvane-cli --station's exit code (0 no board\n"
                     "failed, 1 a board failed, 5 a board's record was not written, 6 a\n"
                     "board's serial was refused).\n"
                     "\n"
                     "--serial binds a serial to each board, kept with its run in the ledger of\n"
                     "boards: with scan, the board's label is scanned into the Serial entry\n"
                     "before Start, or into a station tile's entry when it shows \"Scan board\"."));
  const QCommandLineOption help = parser.addHelpOption();
  // -V, as korvane-cli has it: there -v is verbose, so Qt's own -v would mean another thing.
  const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                   QStringLiteral("Displays version information."));
  parser.addOption(version);
  for (const korvane::OptionRow& row : korvane::kOptions) {
    if (!korvane::Offers(row, korvane::Program::Window)) continue;
    QStringList names;
    for (const std::string& spelt : korvane::OptionNames(row))
      names << QString::fromStdString(spelt.substr(spelt.find_first_not_of('-')));
    QCommandLineOption option(names, QString::fromUtf8(row.WindowHelp));
    if (row.ValueName != nullptr) option.setValueName(QString::fromUtf8(row.ValueName));
    parser.addOption(option);
  }
  const QString packageName = QString::fromUtf8(korvane::kPackage.Name);
  parser.addPositionalArgument(packageName.toLower(), QString::fromUtf8(korvane::kPackage.WindowHelp),
                               QStringLiteral("[%1]").arg(packageName));
  // With help or version asked, Qt's own options (-platform ...) are still among the arguments.
  const bool parsed = parser.parse(ProgramArguments());
  // --help-all, which Qt adds beside --help, shows the same help: without a display there are
  // no platform options to add to it.
  const bool helpAsked = parser.isSet(help) || parser.isSet(QStringLiteral("help-all"));
  if (!parsed && !(textOnly && (helpAsked || parser.isSet(version)))) return Refuse(parser.errorText());
  if (helpAsked) parser.showHelp(0);
  if (parser.isSet(version)) parser.showVersion();
  if (textOnly) return 0;
  const QStringList packages = parser.positionalArguments();
  if (packages.size() > 1) return Refuse(QStringLiteral("one PACKAGE at most"));
  using korvane::Option;
  const auto isSet = [&parser](Option id) { return parser.isSet(Key(id)); };
  korvane::OptionSet given;
  for (const korvane::OptionRow& row : korvane::kOptions)
    if (korvane::Offers(row, korvane::Program::Window) && isSet(row.Id)) given.Add(row.Id);
  const std::string broken = korvane::BrokenRelation(korvane::Program::Window, given, !packages.isEmpty());
  if (!broken.empty()) return Refuse(QString::fromStdString(broken));
  // The values, read where they are used.
  const QStringList ports = parser.values(Key(Option::Port));
  const bool station = isSet(Option::Station);
  if (ports.size() > static_cast<qsizetype>(korvane::kMaxPorts))
    return Refuse(QStringLiteral("--port: at most %1 ports at once").arg(korvane::kMaxPorts));
  if (ports.size() > 1 && !station) return Refuse(QStringLiteral("several --port need --station"));
  korvane::SerialOptions serials;
  if (isSet(Option::Serial)) {
    korvane::SerialChoice choice;
    choice.Source = parser.value(Key(Option::Serial)).toStdString();
    choice.PatternGiven = isSet(Option::SerialPattern);
    choice.Pattern = parser.value(Key(Option::SerialPattern)).toStdString();
    choice.Ports = static_cast<size_t>(ports.size());
    choice.Station = station;
    // The details view's setting stands for --ledger where it is set.
    choice.LedgerGiven =
        !parser.value(Key(Option::Ledger)).isEmpty() ||
        !QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
             .value(QStringLiteral("ledger"))
             .toString()
             .isEmpty();
    if (const auto problem = korvane::SerialChoiceProblem(choice))
      return Refuse(QString::fromStdString(problem->first + ": " + problem->second));
    serials.Source = choice.Source;
    serials.Pattern = choice.Pattern;
    serials.AllowRepeat = isSet(Option::AllowRepeat);
    serials.Ledger = korvane::CoreFileName(parser.value(Key(Option::Ledger)));
    // A connection string that carries a password is refused, as korvane-cli refuses it.
    if (const std::string refusal = korvane::LedgerRefusal(serials.Ledger); !refusal.empty())
      return Refuse(QStringLiteral("--ledger: ") + QString::fromStdString(refusal));
  }

  korvane::TForm1 Form1;
  Form1.SetRecordFolder(
      QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath(QStringLiteral("runs")));
  Form1.LoadSettings();
  Form1.SetSerials(serials);
  if (!packages.isEmpty()) Form1.OpenPackageArgument(packages.first());
  if (!ports.isEmpty()) Form1.ComPortList->setEditText(ports.last());
  if (station) {
    // The station alone: the main window stays hidden. A refused package shows in the view
    // until it is closed (exit code 2).
    korvane::StationView* view = Form1.OpenStation(Form1.FilenameEdit->text(), ports);
    int code = view->ExitCode();
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(view, &korvane::StationView::Ended, application.get(), [&code](int exitCode) { code = exitCode; });
    QObject::connect(view, &QObject::destroyed, application.get(), [&code] { QApplication::exit(code); });
    return QApplication::exec();
  }
  Form1.show();
  if (isSet(Option::Exit))
    QObject::connect(&Form1, &korvane::TForm1::RunEnded, application.get(), [](int code) { QApplication::exit(code); });
  if (isSet(Option::Start)) QTimer::singleShot(0, &Form1, [&Form1] { Form1.StartButtonClick(); });
  return QApplication::exec();
}
