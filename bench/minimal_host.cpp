// The least a host can do for a download, as a yardstick for korvane-cli: it replays the
// frames of a recorded run (korvane-cli --log) with every packet prebuilt, one write per
// packet (all its frames at once) and one blocking read per answer, no line control and no
// drain. Each answer must come back as recorded.
//
//   korvane-minimal-host PORT TRAFFIC_LOG   exit 0 when every answer came back as recorded,
//                                           1 when one did not, 2 on a usage or file error
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/TermiosSpeed.h"

namespace {

// One step of the replay: a speed change, or a packet's frames and the answer they get.
struct Step {
  int Speed = 0;  // non-zero: set the line to this speed
  std::vector<uint8_t> Out;
  std::vector<uint8_t> Answer;
};

// The bytes of a SEND or RECV line: hex pairs after the port name, up to "  |".
std::vector<uint8_t> LineBytes(const std::string& line, size_t from) {
  std::vector<uint8_t> bytes;
  const size_t end = line.find("  |", from);
  std::istringstream hex(line.substr(from, end == std::string::npos ? std::string::npos : end - from));
  std::string pair;
  while (hex >> pair) bytes.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, 16)));
  return bytes;
}

bool ReadSteps(const char* path, std::vector<Step>* steps) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  Step pending;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string micros, us, kind, port;
    int speed = 0;
    if (!(fields >> micros >> us >> kind >> speed >> port)) continue;
    const auto bytesAt = static_cast<size_t>(fields.tellg());  // just past the port's name
    if (kind == "SPEED") {
      steps->push_back(Step{speed, {}, {}});
    } else if (kind == "SEND") {
      const std::vector<uint8_t> frame = LineBytes(line, bytesAt);
      pending.Out.insert(pending.Out.end(), frame.begin(), frame.end());
    } else if (kind == "RECV") {
      pending.Answer = LineBytes(line, bytesAt);
      steps->push_back(std::move(pending));
      pending = Step{};
    } else if (kind == "TIMEOUT" || kind == "SKIP") {
      std::fprintf(stderr, "korvane-minimal-host: the recorded run had a %s: record a clean run\n", kind.c_str());
      return false;
    }
  }
  return !steps->empty();
}

bool SetSpeed(int fd, int speed) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // A read returns once anything has arrived, or after 2 s of silence: never a hang.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 20;
  cfsetispeed(&tio, korvane::TermiosSpeed(speed));
  cfsetospeed(&tio, korvane::TermiosSpeed(speed));
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvane-minimal-host PORT TRAFFIC_LOG\n");
    return 2;
  }
  std::vector<Step> steps;
  if (!ReadSteps(argv[2], &steps)) {
    std::fprintf(stderr, "korvane-minimal-host: no frames to replay in %s\n", argv[2]);
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::fprintf(stderr, "korvane-minimal-host: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  std::vector<uint8_t> answer;
  size_t packets = 0;
  for (const Step& step : steps) {
    if (step.Speed != 0) {
      if (!SetSpeed(fd, step.Speed)) return 2;
      continue;
    }
    if (write(fd, step.Out.data(), step.Out.size()) != static_cast<ssize_t>(step.Out.size())) return 1;
    // A buffer of exactly the answer's length: one read takes an answer that arrives in one
    // piece, as the device sends it.
    answer.resize(step.Answer.size());
    size_t got = 0;
    while (got < answer.size()) {
      const ssize_t n = read(fd, answer.data() + got, answer.size() - got);
      if (n <= 0) return 1;
      got += static_cast<size_t>(n);
    }
    if (answer != step.Answer) {
      std::fprintf(stderr, "korvane-minimal-host: packet %zu got another answer than recorded\n", packets + 1);
      return 1;
    }
    ++packets;
  }
  std::printf("%zu packets replayed\n", packets);
  close(fd);
  return 0;
}
