// File names between the window's texts and the core, which takes UTF-8 on every system
// (package/FileNames.h). Qt's own QFile::encodeName is the ANSI code page on Windows, where a
// folder such as "Prüfung" or "固件", or a user named "José", would not survive it: the window
// converts with these alone.
#pragma once

#include <QString>
#include <string>

namespace korvane {

inline std::string CoreFileName(const QString& name) { return name.toStdString(); }
inline QString WindowFileName(const std::string& name) { return QString::fromStdString(name); }

}  // namespace korvane
