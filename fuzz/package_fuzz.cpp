// A whole .zip package through the --check path: reading, validation and the count-only
// cut. Raw byte mutations rarely get past the archive's CRC-32 checks, so under libFuzzer a
// custom mutator takes the archive apart, changes an entry (its bytes, its name, an entry
// more or fewer, stored or deflated) and writes it back with valid headers and CRCs; one
// mutation in four stays on the raw bytes, for the damaged archives.
//
// What must always hold: every refusal shows an error and leaves no packet count; nothing
// escapes as an unexpected error; no packet count without a passing read and validation; a
// count that passes lies between the image size over the largest packet and the image size.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CheckPath.h"
#include "FuzzSupport.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Scratch scratch;
  const std::string zipPath = scratch.Write("fw.zip", data, size);

  fuzz::CheckPackageFile(zipPath);
  return 0;
}

#ifdef KORVANE_LIBFUZZER

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

struct Entry {
  std::string Name;
  std::vector<uint8_t> Data;
  bool Deflate = false;
};

// The entries of an archive as libzip reads it; false when it cannot.
bool ReadEntries(const uint8_t* data, size_t size, size_t maxSize, std::vector<Entry>* entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (!source) return false;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    return false;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  bool ok = count >= 0 && count <= 16;
  for (zip_int64_t i = 0; ok && i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    ok = zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
         stat.size <= maxSize && (stat.valid & ZIP_STAT_NAME);
    if (!ok) break;
    Entry e;
    e.Name = stat.name;
    e.Deflate = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_DEFLATE;
    e.Data.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    ok = file && zip_fread(file, e.Data.data(), stat.size) == static_cast<zip_int64_t>(stat.size);
    if (file) zip_fclose(file);
    if (ok) entries->push_back(std::move(e));
  }
  zip_discard(archive);
  return ok;
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Raw deflate of the bytes (no zlib header), as a zip entry holds it.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in) {
  z_stream z{};
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

// A well-formed archive of the entries: local headers, data, central directory, end record.
std::vector<uint8_t> WriteArchive(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out, central;
  for (const Entry& e : entries) {
    const uint32_t crc = crc32(0, e.Data.data(), static_cast<uInt>(e.Data.size()));
    std::vector<uint8_t> packed = e.Deflate ? Deflate(e.Data) : e.Data;
    const bool deflated = e.Deflate && (!packed.empty() || e.Data.empty());
    if (!deflated) packed = e.Data;
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t method = deflated ? 8 : 0;
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, method);
    Put32(out, 0);  // time and date
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(packed.size()));
    Put32(out, static_cast<uint32_t>(e.Data.size()));
    Put16(out, static_cast<uint32_t>(e.Name.size()));
    Put16(out, 0);
    out.insert(out.end(), e.Name.begin(), e.Name.end());
    out.insert(out.end(), packed.begin(), packed.end());

    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(packed.size()));
    Put32(central, static_cast<uint32_t>(e.Data.size()));
    Put16(central, static_cast<uint32_t>(e.Name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, offset);
    central.insert(central.end(), e.Name.begin(), e.Name.end());
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

// Lets libFuzzer's own mutations work on a string or a byte vector, up to limit bytes.
template <typename Bytes>
void MutateBytes(Bytes& bytes, size_t limit) {
  const size_t size = bytes.size();
  bytes.resize(std::max(limit, size));
  const size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(bytes.data()), size, bytes.size());
  bytes.resize(n);
}

const char* const kNames[] = {"fw.ini", "fw.bin", "FW.BIN", "dir/fw.bin", "x.ini.txt", "../fw.bin"};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand random(seed);
  std::vector<Entry> entries;
  if (random() % 4 == 0 || !ReadEntries(data, size, maxSize, &entries)) return LLVMFuzzerMutate(data, size, maxSize);

  const size_t pick = entries.empty() ? 0 : random() % entries.size();
  switch (entries.empty() ? 3 : random() % 6) {
    case 0:
    case 1: MutateBytes(entries[pick].Data, entries[pick].Data.size() + 64); break;
    case 2: MutateBytes(entries[pick].Name, entries[pick].Name.size() + 8); break;
    case 3: {
      Entry e;
      e.Name = kNames[random() % (sizeof kNames / sizeof kNames[0])];
      if (!entries.empty()) e.Data = entries[pick].Data;
      MutateBytes(e.Data, e.Data.size() + 32);
      entries.push_back(std::move(e));
      break;
    }
    case 4: entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pick)); break;
    default: entries[pick].Deflate = !entries[pick].Deflate; break;
  }
  const std::vector<uint8_t> out = WriteArchive(entries);
  if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

#endif  // KORVANE_LIBFUZZER
