#include "link/PortList.h"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "link/Bus485.h"
#include "link/SerialPort.h"

namespace korvane {

namespace {

constexpr int32_t kProbeSpeed = 9600;

// An optional sign and decimal digits that fit 32 bits signed.
bool ParseWholeNumber(const std::string& text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    magnitude = magnitude * 10 + (text[i] - '0');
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
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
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
  return a.size() - i < b.size() - j;
}

std::string DescribePort(const sp_port* port) {
  if (sp_get_port_transport(port) != SP_TRANSPORT_USB) {
    const char* description = sp_get_port_description(port);
    return description != nullptr ? description : "";
  }
  std::string text;
  for (const char* part : {sp_get_port_usb_product(port), sp_get_port_usb_manufacturer(port),
                           sp_get_port_usb_serial(port)}) {
    if (part == nullptr || *part == '\0') continue;
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

}  // namespace

std::vector<PortInfo> ListSystemPorts() {
  std::vector<PortInfo> ports;
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) return ports;
  for (sp_port** p = list; *p != nullptr; ++p) {
    const char* name = sp_get_port_name(*p);
    if (name != nullptr) ports.push_back({name, DescribePort(*p)});
  }
  sp_free_port_list(list);
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.Name, b.Name); });
  return ports;
}

std::vector<PortState> ProbeSystemPorts(Session& session) {
  std::vector<PortState> states;
  for (PortInfo& port : ListSystemPorts()) {
    Bus485Connect(session, port.Name, kProbeSpeed);
    PortState state{std::move(port)};
    if (session.SerialPort.LastErrorCode() != kSerialOk) {
      state.Fault = session.SerialPort.LastFault();
      if (state.Fault == PortFault::None) state.Fault = PortFault::Other;
      state.Reason = session.SerialPort.LastFaultText();
    }
    Bus485Disconnect(session);
    states.push_back(std::move(state));
  }
  return states;
}

std::vector<PortInfo> ListOpenablePorts(Session& session) {
  std::vector<PortInfo> openable;
  for (PortState& state : ProbeSystemPorts(session))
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
  return "failed";
}

bool IsValidPortText(const std::string& text) {
#ifndef _WIN32
  if (!text.empty() && text[0] == '/') return true;
#endif
  const size_t com = text.find("COM");
  if (com == std::string::npos) return false;
  int64_t number = 0;
  return ParseWholeNumber(text.substr(0, com) + text.substr(com + 3), number);
}

std::string PortDevicePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (name.compare(0, 3, "COM") != 0) return {};
  const std::string digits = name.substr(3);
  int64_t number = 0;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) ||
      !ParseWholeNumber(digits, number) || number < 1)
    return {};
  return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace korvane
