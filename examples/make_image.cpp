// Writes the demo image: a fixed pseudo-random byte sequence, FE and FF included so that the
// demo exercises escaping, of the size given on the command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_image OUTPUT BYTES\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const long size = std::strtol(argv[2], nullptr, 10);
  uint32_t state = 0x4B4F5256;  // fixed seed: every build writes the same image
  for (long i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    std::fputc(static_cast<int>(state >> 24), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
