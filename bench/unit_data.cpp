// What a slot of per-board data costs each board, beyond the run of the same package without
// one: the check of its serial's value before its row (MakeBoardImage without the hash) and
// its image made (BoardImageFor: the value, the copy of the slot's packets, the SHA-256 of the
// image as sent, carried on from the head's state). The packets sent are as many and as long
// as without a slot, so these are all the difference.
//   korvane-unit-data-bench FOLDER [BOARDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "package/CheckedPackage.h"
#include "programming/Programming.h"

using namespace korvane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvane-unit-data-bench FOLDER [BOARDS]\n");
    return 3;
  }
  const std::string folder = argv[1];
  const int boards = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::printf("%-9s %-7s %8s %14s %14s %14s\n", "image", "slot", "packets", "check median", "image median",
              "image max");
  for (const uint64_t size : {64ull << 10, 1ull << 20, 8ull << 20}) {
    for (const char* where : {"start", "middle", "end"}) {
      const uint64_t offset = where[0] == 's' ? 0 : where[0] == 'm' ? size / 2 : size - 4;
      std::vector<uint8_t> image(size);
      for (uint64_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 % 251);
      std::fill(image.begin() + static_cast<std::ptrdiff_t>(offset), image.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                0xFF);
      std::ofstream(folder + "/fw.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
      std::ofstream(folder + "/fw.ini") << "PROT_VER=0\nFAM_ID=1\nRX_ADD=0x10\nSTART_BAUD=9600\nPROG_BAUD=115200\n"
                                           "BYTE_x_PAYL=125\nPAYL_x_PCK=30\nNUM_DEV=1\nBIN_FILE=fw.bin\n"
                                           "UNIT_DATA_OFFSET="
                                        << offset << "\nUNIT_DATA_LENGTH=4\nUNIT_DATA_FORMAT=u32le\n";
      const Result<PackageFile> file = ChooseFile(folder + "/fw.ini");
      const PackageCheck check = CheckPackage(file.Value(), TrustStore{}, true);
      if (!check.Ok()) {
        std::fprintf(stderr, "refused: %s %s\n", check.Failure->Message.c_str(), check.Failure->Reason.c_str());
        return 1;
      }
      const CheckedPackage& package = check.Package;
      std::vector<double> checks, images;
      for (int b = 0; b < boards; ++b) {
        const std::string serial = "SN-" + std::to_string(100000 + b);
        const auto t0 = Clock::now();
        const Result<BoardImage> checked = MakeBoardImage(package, serial, false);
        const auto t1 = Clock::now();
        const Result<BoardImage> made = BoardImageFor(package, serial);
        const auto t2 = Clock::now();
        if (!checked || !made || made.Value().Sha256.empty()) return 1;
        checks.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        images.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      }
      std::sort(checks.begin(), checks.end());
      std::sort(images.begin(), images.end());
      char name[32];
      std::snprintf(name, sizeof name, "%llu KiB", static_cast<unsigned long long>(size >> 10));
      std::printf("%-9s %-7s %8u %11.1f us %11.1f us %11.1f us\n", name, where, package.PacketCount,
                  checks[checks.size() / 2], images[images.size() / 2], images.back());
    }
  }
  return 0;
}
