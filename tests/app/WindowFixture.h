// A fresh window per test, and the few readings of its bars that the tests compare.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTest>
#include <ostream>
#include <memory>

#include "app/TForm1.h"

// Readable QStrings in the failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace korvane::test {

// The descriptor of the window's test packages (CR LF, as Windows tools write them): one device
// at 0x10, its image fw.bin sent in packets of 4 payloads of 100 bytes, named devId.
inline QByteArray TestDescriptor(const char* devId) {
  return QByteArray("; a package for the window's tests\r\n[Device]\r\nDEV_ID=") + devId +
         "\r\nBIN_FILE=fw.bin\r\nFILE_TYP=1\r\nPROT_VER=0\r\nFAM_ID=1\r\nRX_ADD=0x10\r\nNUM_DEV=1\r\n"
         "ADD_INCR=1\r\nBYTE_x_PAYL=100\r\nPAYL_x_PCK=4\r\nSTART_BAUD=9600\r\nPROG_BAUD=115200\r\n";
}

struct Bars {
  QString Error0, Error1, Status0, Status1;
  bool operator==(const Bars& o) const {
    return Error0 == o.Error0 && Error1 == o.Error1 && Status0 == o.Status0 && Status1 == o.Status1;
  }
};

inline void PrintTo(const Bars& b, std::ostream* os) {
  *os << "{ErrorBar \"" << b.Error0.toStdString() << "\" \"" << b.Error1.toStdString() << "\", StatusBar \""
      << b.Status0.toStdString() << "\" \"" << b.Status1.toStdString() << "\"}";
}

class WindowTest : public testing::Test {
 protected:
  void SetUp() override { form = std::make_unique<TForm1>(); }
  void TearDown() override {
    // A test that leaves a run flag up would make close() refuse.
    form->InProgressFlag = false;
    form->StopRequestedFlag = false;
    form->close();
  }

  Bars ReadBars() const {
    return {form->ErrorBar->PanelText(0), form->ErrorBar->PanelText(1), form->StatusBar->PanelText(0),
            form->StatusBar->PanelText(1)};
  }
  void ShowError(const std::string& text) { SetErrorStatus(*form, Source::Package, text); }

  // Clicks Start and lets the window's events run until the run has ended (the download
  // goes on its own thread; a refused start ends at once).
  void ClickStart() {
    form->StartButton->click();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !form->RunActive(); }, 60000)) << "the run did not end";
  }

  std::unique_ptr<TForm1> form;
};

}  // namespace korvane::test
