// The main window: the operator's choices of package and port, the Start, Stop and Exit
// buttons, and the bars that show how a run goes. It is the core's Operator: a run executes
// inside StartButtonClick on the window's one thread, and the core keeps the window live by
// calling ProcessEvents() while it waits.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <memory>
#include <string>

#include "core/Operator.h"
#include "core/Session.h"
#include "link/SerialPort.h"
#include "ui_TForm1.h"

class QFileDialog;

namespace korvane {

class TForm1 : public QWidget, public Ui::TForm1, public Operator {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Operator. The flags are the fields below; the other calls drive the controls.
  bool InProgress() const override { return InProgressFlag; }
  bool StopRequested() const override { return StopRequestedFlag; }
  void PutStatusString(const std::string& text, bool isError, Source source) override;
  // The reason of the error just shown, as the error bar's tooltip.
  void ShowReason(const std::string& reason) override;
  void ProcessEvents() override;
  void ShowProgress(Bar bar, const BarState& state) override;
  void SetAddressText(const std::string& text) override;
  void Pause(int64_t milliseconds) override;

  // Run control. StartButtonClick performs a whole run and returns when it is over; Stop
  // and Exit ask the window to close, which during a run becomes a stop request.
  void StartButtonClick();
  void StopButtonClick();
  void ExitButtonClick();
  // Clears the run's displays: device name, address, both bars' texts, both progress bars.
  void RestoreItems();

  // File choice. BrowseClick shows OpenDialog1 and hands a chosen path to OpenDialogChoice,
  // which takes it as ChoosePackage does. FormDropFiles takes the first name containing ".zip", else ".ini"
  // (case-sensitive); it ignores drops while a run is under way.
  void BrowseClick();
  void OpenDialogChoice(const QString& path);
  void FormDropFiles(const QStringList& fileNames);
  // A package named on the command line (`korvane fw.zip`, a file manager's "Open with"):
  // taken as the dialog's choice, with a relative name made absolute against the working
  // folder, since the image of a .ini package is looked for beside it. A file: URL is taken
  // as its local path.
  void OpenPackageArgument(const QString& argument);

  // Port choice. The drop-down list holds the ports that can be opened now, each described
  // in its item's tooltip; the prompt "Select port.." gives way to a click and comes back
  // when the box is left empty; picking an entry clears the error bar.
  void ComPortListDropDown();
  void ComPortListClick();
  void ComPortListExit();
  void ComPortListSelect();

  // The font ids of "Dosis Bold" [0] and "Dosis Book" [1] in the application's font
  // database; -1 when not added or already released.
  const std::array<int, 2>& FontHandles() const { return fontHandles_; }

  // The run flags: InProgress while the programming sequence runs, StopRequested once the
  // operator asked to stop it (only ever set while InProgress). Both false between runs.
  bool InProgressFlag = false;
  bool StopRequestedFlag = false;

  // Lives as long as the window; closed when the window closes.
  std::unique_ptr<korvane::SerialPort> SerialPort;
  // The core's view of the window: choices, parameter set, port and progress bars.
  korvane::Session Session;

  QFileDialog* OpenDialog1 = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  // False refuses the close: a run is under way and has now been asked to stop.
  bool FormCloseQuery();
  // Closes the port and releases the fonts; safe to call more than once.
  void FormClose();
  void LoadFonts();
  void ApplyLookAndFeel();
  void ChooseFile(const QString& path, bool isIni, bool isZip);

  std::array<int, 2> fontHandles_{-1, -1};
};

// The version label for a resource holding a version such as "1.0.0.0": "v 1 . 0"; empty
// when the resource is missing or does not start with two numbers.
QString ReadVersionLabel(const QString& resourcePath, int* major = nullptr, int* minor = nullptr);

}  // namespace korvane
