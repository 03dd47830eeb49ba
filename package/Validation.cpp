#include <cstdint>
#include <limits>
#include <string>

#include "protocol/Speeds.h"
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

int64_t DeviceAddress(uint8_t base, int32_t increment, int32_t device) {
  return int64_t{base} + int64_t{increment} * (device - 1);
}

bool CheckRunLimits(Session& session) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  const PackageParameters& params = session.PackageParams;
  const char* fault = nullptr;
  if (params.NUM_DEV < 0 || params.NUM_DEV > 255) {
    fault = "NUM_DEV is out of range 0..255!";
  } else if (params.NUM_DEV > 0) {
    // The addresses step evenly, so the first and the last bound them all.
    const int64_t last = DeviceAddress(params.RX_ADD, params.ADD_INCR, params.NUM_DEV);
    if (last < 0 || last > 255) fault = "Device address is out of range 0..255!";
  }
  if (!fault && params.SEND_WRITE_FLASH_COMM &&
      (params.WR_FLASH_TIME_OUT < 0 || params.WR_FLASH_TIME_OUT > kInt32Max)) {
    fault = "WR_FLASH_TIME_OUT is out of range 0..2147483647!";
  }
  if (!fault && !params.AUTO_SW_RESET &&
      (params.AUTO_RESET_TIME_OUT < 0 || params.AUTO_RESET_TIME_OUT > kInt32Max)) {
    fault = "AUTO_RESET_TIME_OUT is out of range 0..2147483647!";
  }
  if (!fault) return true;
  ReportError(session, Source::FilenameEdit, fault);
  return false;
}

bool ValidateChosenPackage(Session& session) {
  try {
    return CheckParameters(session) && CheckRunLimits(session);
  } catch (...) {
    ReportUnexpected(session, Source::FilenameEdit);
    return false;
  }
}

}  // namespace korvane
