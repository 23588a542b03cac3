/*
 * Computes a file's CRC-32 with zlib in fixed 65,536-byte blocks and formats it as eight
 * lower-case hex digits.
 */
#include "quandrivel/file_backend.hpp"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace orvellan::quandrivel {

std::string file_crc32(const std::string& fname) {
  std::FILE* f = std::fopen(fname.c_str(), "rb");
  if (f == nullptr) return "00000000";
  std::vector<unsigned char> block(65536);
  uLong value = 0;
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n > 0) value = crc32(value, block.data(), static_cast<uInt>(n));
    // A short read ends the loop; ferror tells a read error from end of file.
    if (n < block.size()) {
      if (std::ferror(f)) {
        std::fclose(f);
        return "00000000";
      }
      break;
    }
  }
  std::fclose(f);
  char text[9];
  // Masked to 32 bits because uLong may be wider; e.g. 0x1a2b gives "00001a2b".
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value & 0xffffffffUL));
  return text;
}

}  // namespace orvellan::quandrivel
