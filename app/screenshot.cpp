// korvane-screenshot: saves a PNG of the window, either idle on its page "Main" or in the
// middle of a real run (a package downloaded over a port, usually korvane-devsim's), which
// it then stops, or at the run's end; with --details, of the details view instead. With --layout
// it also writes where each visible control is and the font it got, so that two builds (Linux
// and Windows) can be compared control by control.
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFontInfo>
#include <QPixmap>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include "app/RunDetails.h"
#include "app/TForm1.h"

namespace {

// One line a control: "name x y width height family style point-size", the window first, then
// every named visible control in the window's coordinates, in the order of the form. The
// family is the one the font database resolved, so a missing embedded font shows.
bool WriteLayout(const QWidget& form, const QString& path) {
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  QTextStream text(&out);
  auto line = [&](const QWidget& widget, const QRect& rect) {
    const QFontInfo font(widget.font());
    text << widget.objectName() << ' ' << rect.x() << ' ' << rect.y() << ' ' << rect.width() << ' ' << rect.height()
         << ' ' << font.family() << ' ' << font.styleName() << ' ' << font.pointSize() << '\n';
  };
  line(form, QRect(QPoint(0, 0), form.size()));
  for (const QWidget* child : form.findChildren<QWidget*>()) {
    if (child->objectName().isEmpty() || child->objectName().startsWith(QLatin1String("qt_")) ||
        !child->isVisibleTo(&form))
      continue;
    line(*child, QRect(child->mapTo(&form, QPoint(0, 0)), child->size()));
  }
  text.flush();
  return out.error() == QFileDevice::NoError;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Saves a picture of the Korvane window."));
  parser.addHelpOption();
  parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The PNG to write."));
  const QCommandLineOption package(QStringLiteral("package"),
                                   QStringLiteral("Start a run with this package (.ini or .zip)."),
                                   QStringLiteral("path"));
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The port of the run."), QStringLiteral("name"));
  const QCommandLineOption after(QStringLiteral("after-ms"),
                                 QStringLiteral("Take the picture this long into the run (default 1500)."),
                                 QStringLiteral("ms"), QStringLiteral("1500"));
  const QCommandLineOption atEnd(QStringLiteral("at-end"),
                                 QStringLiteral("Take the picture when the run has ended instead."));
  const QCommandLineOption details(QStringLiteral("details"),
                                   QStringLiteral("Picture the details view instead of the window."));
  const QCommandLineOption layout(
      QStringLiteral("layout"), QStringLiteral("Also write each visible control's place, size and font to this file."),
      QStringLiteral("file"));
  const QCommandLineOption stopAt(
      QStringLiteral("stop-ms"),
      QStringLiteral("Click Stop this many ms into the run, and take the picture at its end."), QStringLiteral("ms"));
  parser.addOptions({package, port, after, atEnd, details, layout, stopAt});
  parser.process(application);
  if (parser.positionalArguments().size() != 1 || parser.isSet(package) != parser.isSet(port)) {
    std::fprintf(stderr,
                 "usage: korvane-screenshot FILE [--layout FILE] [--package PATH --port NAME [--after-ms MS | --at-end "
                 "| --stop-ms MS]] [--details]\n");
    return 3;
  }
  const QString file = parser.positionalArguments().first();

  korvane::TForm1 form;
  form.show();
  bool saved = false;
  auto takePicture = [&] {
    QWidget* shown = parser.isSet(details) ? static_cast<QWidget*>(form.Details()) : &form;
    saved = shown->grab().save(file, "PNG");
    if (saved && parser.isSet(layout)) saved = WriteLayout(form, parser.value(layout));
  };
  if (parser.isSet(details)) {
    form.ShowDetails();
    form.Details()->move(form.geometry().bottomLeft() + QPoint(0, 40));
  }

  if (!parser.isSet(package)) {
    // Once the window is on screen and painted.
    QTimer::singleShot(300, &form, [&] {
      takePicture();
      application.quit();
    });
    application.exec();
  } else {
    form.FormDropFiles({parser.value(package)});
    form.ComPortList->setEditText(parser.value(port));
    QObject::connect(&form, &korvane::TForm1::RunEnded, &form, [&] {
      if (!saved) takePicture();
      application.quit();
    });
    // The run goes on its own thread: the picture is taken while it runs, then Stop ends it.
    if (parser.isSet(stopAt)) {
      QTimer::singleShot(parser.value(stopAt).toInt(), &form, [&] { form.StopButton->click(); });
    } else if (!parser.isSet(atEnd)) {
      QTimer::singleShot(parser.value(after).toInt(), &form, [&] {
        takePicture();
        form.StopButton->click();
      });
    }
    QTimer::singleShot(300, &form, [&] { form.StartButtonClick(); });
    application.exec();
  }
  if (!saved) {
    std::fprintf(stderr, "korvane-screenshot: could not write %s\n", qPrintable(file));
    return 1;
  }
  return 0;
}
