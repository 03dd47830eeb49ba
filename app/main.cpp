#include <QApplication>

#include "app/TForm1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  korvane::TForm1 Form1;
  Form1.show();
  return application.exec();
}
