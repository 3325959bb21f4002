// Reading files back in tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace qorin::test_support {

// The whole content of a file, bytes as they are; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qorin::test_support
