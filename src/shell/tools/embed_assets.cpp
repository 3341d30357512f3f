// Build-time tool: compiles every file below a folder into a C++ table of brotli streams.
//
//   zern-embed-assets OUTPUT.cpp FUNCTION_NAME FOLDER [FILE...]
//
// With FILEs (relative to FOLDER) only those are embedded.
// The output defines `std::span<const EmbeddedAsset> zern::shell::FUNCTION_NAME()`. Entries are
// sorted by path so that the same folder always gives the same file, and the file is rewritten
// only when its text changes, so unchanged pages do not trigger a relink.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

std::string cpp_string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp FUNCTION_NAME FOLDER [FILE...]\n", argv[0]);
    return 2;
  }
  const fs::path output = argv[1];
  const std::string function = argv[2];
  const fs::path folder = argv[3];

  std::vector<fs::path> files;
  std::error_code ec;
  for (int i = 4; i < argc; ++i) files.push_back(folder / argv[i]);
  for (fs::recursive_directory_iterator it(folder, ec), end; argc == 4 && !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::ostringstream data;
  std::ostringstream table;
  size_t index = 0;
  // What the page costs the executable: scripts and style sheets apart from the fonts.
  size_t code_stored = 0;
  size_t code_plain = 0;
  size_t fonts_stored = 0;
  for (const auto& file : files) {
    std::string plain;
    if (!read_all(file, plain)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::vector<uint8_t> stored(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    size_t stored_size = stored.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                               &stored_size, stored.data())) {
      std::fprintf(stderr, "cannot compress %s\n", file.c_str());
      return 1;
    }
    data << "const unsigned char kData" << index << "[] = {";
    for (size_t i = 0; i < stored_size; ++i) {
      if (i % 24 == 0) data << "\n   ";
      data << ' ' << static_cast<unsigned>(stored[i]) << ',';
    }
    data << "\n};\n";
    std::string path = "/";
    path += fs::relative(file, folder).generic_string();
    const std::string extension = file.extension().string();
    if (extension == ".js" || extension == ".css") {
      code_stored += stored_size;
      code_plain += plain.size();
    } else if (extension == ".woff2" || extension == ".woff") {
      fonts_stored += stored_size;
    }
    table << "    {" << cpp_string_literal(path) << ", kData" << index << ", " << stored_size
          << ", " << plain.size() << "},\n";
    ++index;
  }

  if (code_plain > 0) {
    std::printf("%s: JS + CSS %zu bytes after brotli (%zu plain), fonts %zu bytes\n",
                function.c_str(), code_stored, code_plain, fonts_stored);
  }

  std::ostringstream text;
  text << "// Generated at build time from " << cpp_string_literal(folder.filename().string())
       << "; do not edit.\n"
       << "#include \"shell/embedded_assets.h\"\n\n"
       << "namespace zern::shell {\n";
  if (index == 0) {
    text << "\nstd::span<const EmbeddedAsset> " << function << "() { return {}; }\n";
  } else {
    text << "namespace {\n\n"
         << data.str() << "\nconst EmbeddedAsset kTable[] = {\n"
         << table.str() << "};\n\n}  // namespace\n\n"
         << "std::span<const EmbeddedAsset> " << function << "() { return kTable; }\n";
  }
  text << "\n}  // namespace zern::shell\n";

  std::string previous;
  if (read_all(output, previous) && previous == text.str()) return 0;
  fs::create_directories(output.parent_path(), ec);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
