#include <string>

#include "link/BaudRate.h"
#include "package/ImageFile.h"
#include "package/Package.h"

namespace korvane {
namespace {

// The first check that fails, as its message and the control it concerns; empty when all pass.
struct Failure {
  Source On = Source::None;
  const char* Message = nullptr;
};

Failure FirstFailure(const Session& session) {
  const PackageParameters& p = session.PackageParams;
  if (p.PROT_VER != 0) return {Source::VersionLabel, "This version does not support new protocol!"};
  if (p.WAIT_FW_CONF) return {Source::VersionLabel, "This version does not support WAIT_FW_CONF!"};
  if (p.RX_ADD >= 254 || p.FAM_ID >= 254) return {Source::FilenameEdit, "Wrong address and id values!"};
  if (p.RX_ADD == 253 || p.FAM_ID == 253) return {Source::FilenameEdit, "Address cannot be broadcast!"};
  if (p.BYTE_x_PAYL < 1 || p.BYTE_x_PAYL > 125) return {Source::FilenameEdit, "Wrong bytes per payload!"};
  if (p.PAYL_x_PCK < 1 || p.PAYL_x_PCK > 30) return {Source::FilenameEdit, "Wrong payloads per packet!"};
  if (GetBaudSymbol(p.START_BAUD) == 0xFF || GetBaudSymbol(p.PROG_BAUD) == 0xFF)
    return {Source::FilenameEdit, "Wrong baud-rates!"};
  if (session.IsIniFile && !IsRegularFile(ImagePath(session)))
    return {Source::FilenameEdit, "No binary file has found!"};
  return {};
}

}  // namespace

bool CheckParameters(Session& session) {
  const Failure failure = FirstFailure(session);
  if (failure.Message != nullptr) {
    const bool noImage = failure.Message == std::string("No binary file has found!");
    ReportError(session, failure.On, failure.Message,
                noImage ? MissingFileReason(ImagePath(session), "image (BIN_FILE)") : std::string());
    return false;
  }
  if (session.PackageParams.AUTO_RESET_TIME_OUT < 250) session.PackageParams.AUTO_RESET_TIME_OUT = 250;
  return true;
}

}  // namespace korvane
