#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace zern::test {

// A golden file of tests/data/manifest, made by tests/tools/make_manifest_goldens.py (an
// independent signer using Python's own JSON writer).
inline nlohmann::json manifest_golden(std::string_view name) {
  std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "manifest" / name;
  std::string text = read_file(path);
  EXPECT_FALSE(text.empty()) << "missing golden file " << path;
  return nlohmann::json::parse(text);
}

}  // namespace zern::test
