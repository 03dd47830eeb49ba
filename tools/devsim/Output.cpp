/*
 * Saves what a simulated bus did: a binary file with the stored image of each device, and
 * log.jsonl with one JSON object a line for each log entry. WriteOutput writes the images first,
 * in one folder or in a folder per board, then the log through LogLine. It stops at the first
 * failure and leaves the files written before it in place.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "devsim/SimBus.h"

namespace korvane::devsim {

namespace {

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

}  // namespace

std::string LogLine(const LogEntry& e) {
  std::string hex;
  for (size_t i = 0; i < e.Bytes.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", e.Bytes[i]);
    hex += byte;
  }
  char address[8];
  std::snprintf(address, sizeof address, "0x%02X", e.Address & 0xFF);
  // A negative address is written as null, without quotes, so a reader can tell it from a device's
  // address.
  std::string line = "{\"time_ms\":" + Milliseconds(e.TimeMs) + ",\"dir\":\"" + (e.Incoming ? "in" : "out") +
                     "\",\"addr\":" + (e.Address < 0 ? std::string("null") : Json(address)) +
                     ",\"event\":" + Json(e.Event) + ",\"bytes\":" + Json(hex) + ",\"baud\":" + std::to_string(e.Baud) +
                     ",\"wire_ms\":" + Milliseconds(e.WireMs);
  if (!e.Detail.empty()) line += ",\"detail\":" + Json(e.Detail);
  return line + "}";
}

bool WriteOutput(const Bus& bus, const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (error) *error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  auto fail = [&](const fs::path& path) {
    if (error) *error = "cannot write " + path.string();
    return false;
  };
  auto images = [&](const std::vector<Device>& devices, const fs::path& folder) {
    for (const Device& d : devices) {
      char name[32];
      // Bus::AddDevice refuses a second device at an address, so the names within a folder do not
      // collide.
      std::snprintf(name, sizeof name, "device-0x%02X.bin", d.Id.Address);
      const fs::path path = folder / name;
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(d.Image.data()), static_cast<std::streamsize>(d.Image.size()));
      // Stream errors stick, so this one check also catches a failed open or write.
      if (!file.flush()) return fail(path);
    }
    return true;
  };
  if (!bus.BoardMode()) {
    if (!images(bus.Devices(), dir)) return false;
  } else {
    // Every board the bus has had, the one still in the fixture too: a station's test
    // compares each board's images with what it reported for that board.
    auto board = [&](int number, const std::vector<Device>& devices) {
      const fs::path folder = fs::path(dir) / ("board-" + std::to_string(number));
      fs::create_directories(folder, ec);
      if (ec) {
        if (error) *error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
      }
      return images(devices, folder);
    };
    for (const Board& b : bus.BoardsTakenOut())
      if (!board(b.Number, b.Devices)) return false;
    // Bus::TakeOut is what moves a board into BoardsTakenOut, so the one still in place is written
    // separately.
    if (bus.HasBoard() && !board(bus.BoardNumber(), bus.Devices())) return false;
  }
  const fs::path path = fs::path(dir) / "log.jsonl";
  std::ofstream log(path, std::ios::trunc);
  for (const LogEntry& e : bus.Log()) log << LogLine(e) << '\n';
  if (!log.flush()) return fail(path);
  return true;
}

}  // namespace korvane::devsim
