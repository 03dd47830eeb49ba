/*
 * Gathers the machine's serial ports from the registry or sysfs, judges their state, and turns
 * typed port names into device paths. The listing is layered: ReportedPorts collects names and
 * descriptions in the platform's own way, ListSystemPorts sorts them, SystemPortStates adds what
 * stands in the way of each, and ListOpenablePorts keeps those with no fault. Typed names go
 * another way: IsValidPortText judges the form, PortDevicePath builds the path to open, and
 * PortDeviceOf resolves the links in it. Nothing is cached, so a later call sees ports that have
 * come or gone.
 */
#include "link/PortList.h"

#ifdef _WIN32
#include <windows.h>
// initguid.h first: devguid.h then defines GUID_DEVCLASS_PORTS rather than only declaring it.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <cwchar>
#else
#include <libserialport.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "link/PortAccess.h"
#endif

#include <algorithm>
#include <cctype>
#include <climits>

#include "link/SerialPort.h"

namespace korvane {

namespace {

// An optional sign and decimal digits that fit 32 bits signed.
bool ParseWholeNumber(const std::string& text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text and a sign with nothing after it are no numbers.
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    // Tested after each digit, so magnitude cannot overflow 64 bits however long the text is. The
    // extra 1 lets -2147483648 through; the range test at the end turns 2147483648 away.
    if (magnitude > int64_t{INT32_MAX} + 1) return false;
  }
  value = negative ? -magnitude : magnitude;
  return value >= INT32_MIN && value <= INT32_MAX;
}

// Orders "COM2" before "COM10" and "/dev/ttyUSB2" before "/dev/ttyUSB10".
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      // Where both names have a digit, the whole runs are compared as numbers, but as text, so a
      // run of any length cannot overflow.
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      // A run of zeros only gives npos, which min cuts to the run's length: "0" and "00" both
      // become empty and count as equal.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      // Without leading zeros the longer run is the larger number: "2" has one digit and "10" two,
      // so COM2 comes before COM10. Runs of equal length order as plain text does.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One name is used up: the one with less left comes first. Two names that end together give
  // false, as std::sort needs for equal elements.
  return a.size() - i < b.size() - j;
}

#ifdef _WIN32

std::string Utf8(const wchar_t* text) {
  // With length -1 the size includes the closing zero, so 1 means empty text and 0 a failed
  // conversion. The same zero is cut off again after the second call.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

std::wstring RegistryText(HKEY key, const wchar_t* value) {
  wchar_t text[256] = {};
  // The registry may hold text without a closing zero. Keeping one character of the zeroed array
  // out of the size ensures that the text ends; a value too long for the rest fails the query and
  // gives empty text.
  DWORD size = sizeof text - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return text;
}

std::wstring DeviceProperty(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t text[256] = {};
  if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                         sizeof text - sizeof(wchar_t), nullptr))
    return {};
  return text;
}

// Descriptions of the present devices of the class "Ports" by their COM name: the friendly
// name without its " (COMn)", the manufacturer and, for USB, the serial number (the last part
// of the instance id, when the adapter reports one of its own rather than a place on the hub).
void DescribePorts(std::vector<PortInfo>& ports) {
  const HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
    const HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::string name = Utf8(RegistryText(key, L"PortName").c_str());
    RegCloseKey(key);
    // Only ports already in the list get a description; a present device whose name is not among
    // them adds no entry.
    auto port = std::find_if(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.Name == name; });
    if (name.empty() || port == ports.end()) continue;

    std::string friendly = Utf8(DeviceProperty(devices, device, SPDRP_FRIENDLYNAME).c_str());
    const std::string suffix = " (" + name + ")";
    // For COM3 the suffix is 7 characters, so "USB Serial Port (COM3)" becomes "USB Serial Port".
    // A friendly name that is nothing but the suffix is kept.
    if (friendly.size() > suffix.size() &&
        friendly.compare(friendly.size() - suffix.size(), suffix.size(), suffix) == 0)
      friendly.resize(friendly.size() - suffix.size());
    std::string serial;
    wchar_t id[512] = {};
    if (SetupDiGetDeviceInstanceIdW(devices, &device, id, 511, nullptr) && std::wcsncmp(id, L"USB\\", 4) == 0) {
      const std::string instance = Utf8(id);
      // Only the part after the last backslash is tested for '&', because the vendor and product
      // part before it normally contains one.
      serial = instance.substr(instance.find_last_of('\\') + 1);
      if (serial.find('&') != std::string::npos) serial.clear();
    }
    std::string text;
    for (const std::string& part : {friendly, Utf8(DeviceProperty(devices, device, SPDRP_MFG).c_str()), serial}) {
      if (part.empty()) continue;
      if (!text.empty()) text += ", ";
      text += part;
    }
    port->Description = text;
  }
  SetupDiDestroyDeviceInfoList(devices);
}

// The COM ports that the serial drivers have registered, as Windows' own dialogs list them.
std::vector<PortInfo> ReportedPorts() {
  std::vector<PortInfo> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    wchar_t value[256] = {};
    // The name's size counts characters and the data's size counts bytes. The call overwrites both
    // with what it stored, so they must be set afresh in each round.
    DWORD valueSize = 255;
    wchar_t data[64] = {};
    DWORD dataSize = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        RegEnumValueW(key, i, value, &valueSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A value that cannot be read or is no string is passed over, so that it does not hide the
    // ports after it.
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::string name = Utf8(data);
    if (!name.empty() && std::none_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.Name == name; }))
      ports.push_back({name, {}});
  }
  RegCloseKey(key);
  DescribePorts(ports);
  return ports;
}

#else

std::string DescribePort(const sp_port* port) {
  // Only a USB port has the product, manufacturer and serial strings; others fall back to the
  // library's general description, which may be null.
  if (sp_get_port_transport(port) != SP_TRANSPORT_USB) {
    const char* description = sp_get_port_description(port);
    return description != nullptr ? description : "";
  }
  std::string text;
  for (const char* part :
       {sp_get_port_usb_product(port), sp_get_port_usb_manufacturer(port), sp_get_port_usb_serial(port)}) {
    if (part == nullptr || *part == '\0') continue;
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

std::string ReadLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The description that libserialport reads from sysfs for the port (it opens nothing).
std::string DescribeByName(const std::string& name) {
  sp_port* port = nullptr;
  if (sp_get_port_by_name(name.c_str(), &port) != SP_OK) return {};
  // The strings that the library returns belong to the port, so they are copied into text before
  // the port is freed.
  std::string text = DescribePort(port);
  sp_free_port(port);
  return text;
}

std::vector<PortInfo> ReportedPorts() {
  std::vector<PortInfo> ports = ScanTtyClass("/sys/class/tty", "/dev");
  for (PortInfo& port : ports) port.Description = DescribeByName(port.Name);
  return ports;
}

#endif

}  // namespace

std::vector<PortInfo> ListSystemPorts() {
  std::vector<PortInfo> ports = ReportedPorts();
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.Name, b.Name); });
  return ports;
}

std::vector<PortInfo> ScanTtyClass(const std::string& ttyClass, const std::string& devDir) {
  std::vector<PortInfo> ports;
#ifndef _WIN32
  namespace fs = std::filesystem;
  std::error_code ec;
  // With an error code, a folder that cannot be opened yields an empty loop instead of an
  // exception, and so an empty list.
  for (const fs::directory_entry& entry : fs::directory_iterator(ttyClass, ec)) {
    const fs::path where = entry.path();
    // A terminal of a device has the device's place in its class link (or a device link);
    // the kernel's own terminals live under "virtual".
    fs::path target = fs::read_symlink(where, ec);
    // Each call sets or clears ec, so the test below sees the outcome of the last link read: an
    // entry is dropped only when neither link could be read.
    if (ec) target = fs::read_symlink(where / "device", ec);
    if (ec || target.string().find("virtual") != std::string::npos) continue;
    // A UART slot with no chip behind it (the 8250 driver's spare ttyS ports) says type 0.
    if (ReadLine(where / "type") == "0") continue;
    ports.push_back({devDir + "/" + where.filename().string(), {}, {}});
  }
  for (const char* kind : {"by-path", "by-id"}) {
    for (const fs::directory_entry& link : fs::directory_iterator(fs::path(devDir) / "serial" / kind, ec)) {
      // Both sides are resolved before they are compared: a link to ../../ttyUSB0 and the name
      // /dev/ttyUSB0 then give the same path.
      const fs::path node = fs::weakly_canonical(link.path(), ec);
      if (ec) continue;
      for (PortInfo& port : ports)
        if (fs::weakly_canonical(port.Name, ec) == node) port.StableNames.push_back(link.path().string());
    }
  }
  // A folder is read in no fixed order; sorting gives the same list on every scan, with by-id
  // names before by-path ones.
  for (PortInfo& port : ports) std::sort(port.StableNames.begin(), port.StableNames.end());
#else
  (void)ttyClass;
  (void)devDir;
#endif
  return ports;
}

std::vector<PortState> SystemPortStates() {
  std::vector<PortState> states;
  for (PortInfo& port : ListSystemPorts()) {
    PortState state;
#ifndef _WIN32
    const NodeAccess access = NodeAccessOf(port.Name);
    state.Fault = access.Fault;
    state.Reason = access.Text;
#endif
    // The port is moved last because the state check above still reads its name.
    state.Port = std::move(port);
    states.push_back(std::move(state));
  }
  return states;
}

std::vector<PortInfo> ListOpenablePorts() {
  std::vector<PortInfo> openable;
  for (PortState& state : SystemPortStates())
    if (state.Fault == PortFault::None) openable.push_back(std::move(state.Port));
  return openable;
}

const char* PortFaultName(PortFault fault) {
  switch (fault) {
    case PortFault::None: return "ready";
    case PortFault::Busy: return "busy";
    case PortFault::NoPermission: return "no permission";
    case PortFault::NotFound: return "missing";
    case PortFault::NotSerial: return "not a serial port";
    case PortFault::Other: return "failed";
  }
  // Reached only by a value outside the enumeration.
  return "failed";
}

#ifdef _WIN32
bool HasComPrefix(const std::string& name) {
  return name.size() >= 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
         std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
         std::toupper(static_cast<unsigned char>(name[2])) == 'M';
}

// A port's device name without "\\.\"; empty when text is none. Only letters, digits, '_' and
// '-' are taken, so the name cannot leave the device namespace. A name that begins with "COM"
// in any case is a COM port's: it is left to the COMn rule.
std::string WindowsDeviceName(const std::string& text) {
  const std::string name = text.rfind("\\\\.\\", 0) == 0 ? text.substr(4) : text;
  // The first character must be a letter, so a name that starts with a digit, '_' or '-' is
  // refused even though the loop below would take it.
  if (name.empty() || name.size() > 64 || !std::isalpha(static_cast<unsigned char>(name[0]))) return {};
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
  return HasComPrefix(name) ? std::string() : name;
}
#endif

bool IsValidPortText(const std::string& text) {
#ifndef _WIN32
  if (!text.empty() && text[0] == '/') return true;
#else
  if (!WindowsDeviceName(text).empty() || !PortDevicePath(text).empty()) return true;
#endif
  const size_t com = text.find("COM");
  if (com == std::string::npos) return false;
  int64_t number = 0;
  // Text on both sides of the removed "COM" is joined: "COM3" and "3COM" both give "3". Only the
  // form is judged: "COM0" and "COM-2" pass here, yet PortDevicePath returns an empty path for
  // them, so callers must still test for that.
  return ParseWholeNumber(text.substr(0, com) + text.substr(com + 3), number);
}

std::string PortDevicePath(const std::string& name) {
#ifndef _WIN32
  if (!name.empty() && name[0] == '/') return name;
  if (name.compare(0, 3, "COM") != 0) return {};
  const std::string digits = name.substr(3);
#else
  if (const std::string device = WindowsDeviceName(name); !device.empty()) return "\\\\.\\" + device;
  // COM ports in any case, and in the device namespace too: Windows names are not case-sensitive.
  const std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
  // WindowsDeviceName has already turned away names that begin with COM, so they arrive here, with
  // or without the device prefix.
  if (!HasComPrefix(bare)) return {};
  const std::string digits = bare.substr(3);
#endif
  int64_t number = 0;
  // ParseWholeNumber would take a sign, so the first character must be a digit: "COM+3" gives no
  // path. Numbers start at 1, which keeps the POSIX name from going below ttyS0.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || !ParseWholeNumber(digits, number) ||
      number < 1)
    return {};
#ifdef _WIN32
  // The device namespace reaches every COM port; the bare name "COM10" and up opens nothing.
  return "\\\\.\\COM" + std::to_string(number);
#else
  // The number is written anew, so leading zeros vanish: COM3 and COM03 both give /dev/ttyS2.
  return "/dev/ttyS" + std::to_string(number - 1);
#endif
}

std::string PortDeviceOf(const std::string& name) {
  const std::string path = PortDevicePath(name);
#ifndef _WIN32
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist, so the name of an unplugged
  // adapter still gives a path rather than an error. If resolving fails, the unresolved path is
  // returned.
  const std::filesystem::path node = std::filesystem::weakly_canonical(path, ec);
  if (!path.empty() && !ec) return node.string();
#endif
  return path;
}

}  // namespace korvane
