#pragma once

// What the data-folder path tests check on every refusal: its kind and the start of its text,
// and what a folder then holds.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_support.h"

namespace zern::test {

inline constexpr const char* kOutside = "Путь вне каталога данных: ";
inline constexpr const char* kSymlink = "Симлинк запрещён: ";

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

template <typename T>
void expect_refused(const Result<T>& r, const char* prefix, const std::string& context) {
  ASSERT_FALSE(r.has_value()) << context;
  EXPECT_EQ(r.error().kind(), ErrorKind::Message) << context;
  EXPECT_TRUE(r.error().text().starts_with(prefix)) << context << ": " << r.error().text();
}

}  // namespace zern::test
