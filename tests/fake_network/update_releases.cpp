/*
 * Builds signed launcher releases for tests. UpdateSigner keeps a minisign key pair in a temp
 * folder of its own and signs bytes by running the real minisign tool. make_bundle writes
 * gzip-compressed tar bundles in memory with libarchive. publish_release serves a bundle and a
 * latest.json feed on a DownloadHost, and the text sign() returns is the form the feed's signature
 * member takes. hold_bundle makes that bundle's download stop partway until the test releases it.
 */
#include "fake_network/update_releases.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zern::test {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Standard padded base64 (libsodium's ORIGINAL variant); empty input gives an empty string, since
// ENCODED_LEN(0) is 1 and the resize drops it.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs minisign with the arguments; throws when it fails. posix_spawn, not fork: the tests
// that sign run servers on other threads, and a forked child that allocates before exec can
// wait forever for an allocator lock one of those threads held.
void minisign(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"minisign"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the buffers of `words`, so `words` must stay alive and unchanged until the
  // spawn call returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is silenced; minisign's stderr still reaches the test output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp looks minisign up on PATH, and `environ` hands it the test's own environment.
  const int spawned = ::posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // A failed spawn, a failed wait, death by signal and any nonzero exit all throw the same error;
  // because `||` short-circuits, waitpid is never called with the -1 pid of a failed spawn.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw std::runtime_error("minisign failed (is the minisign package installed?)");
}

}  // namespace

UpdateSigner::UpdateSigner() {
  std::string pattern = (fs::temp_directory_path() / "zern-signer-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so on success `pattern` names the folder it created.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // -G makes a new key pair and -W leaves the secret key without a password, so later -S runs need
  // no input.
  minisign(
      {"-G", "-W", "-p", (dir_ / "update.pub").string(), "-s", (dir_ / "update.key").string()});
}

UpdateSigner::~UpdateSigner() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, for example when the folder is
  // already gone.
  fs::remove_all(dir_, ec);
}

std::string UpdateSigner::pubkey_base64() const {
  return base64(read_all(dir_ / "update.pub"));
}

std::string UpdateSigner::sign(const std::string& bytes, const std::string& trusted_comment) const {
  // minisign signs files, so the bytes are written to a fixed file in the signer's folder before
  // each signing.
  const fs::path file = dir_ / "bundle";
  std::ofstream(file, std::ios::binary) << bytes;
  const fs::path signature = dir_ / "bundle.minisig";
  // The old signature file is removed first, so the file read back below is the one this run
  // wrote.
  fs::remove(signature);
  // -t sets the trusted comment, which minisign signs together with the data; -x names the
  // signature file.
  minisign({"-S", "-s", (dir_ / "update.key").string(), "-m", file.string(), "-x",
            signature.string(), "-t", trusted_comment});
  return base64(read_all(signature));
}

std::string make_bundle(const std::vector<BundleMember>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The write callback appends every block libarchive emits to `out`. The open and close callbacks
  // are null, so the whole archive ends up in memory.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    // Every member gets 0755, folders and links included, so a file member unpacks as runnable.
    archive_entry_set_perm(e, 0755);
    switch (m.type) {
      case BundleMember::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // Only regular files declare a size; a hard-link entry keeps size zero and carries no
        // data.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size()));
        break;
      case BundleMember::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case BundleMember::Type::HardLink:
        archive_entry_set_filetype(e, AE_IFREG);
        // A hard link is typed as a regular file with a hardlink name set, which libarchive writes
        // as a link entry to `m.link`.
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case BundleMember::Type::Folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
    }
    archive_write_header(a, e);
    // Data follows the header only for regular files, and an empty file writes no data call at
    // all.
    if (m.type == BundleMember::Type::File && !m.bytes.empty())
      archive_write_data(a, m.bytes.data(), m.bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string make_bundle(const std::string& executable) {
  // The two-string constructor makes a File member named "zern-launcher" holding the executable's
  // bytes.
  return make_bundle({BundleMember{"zern-launcher", executable}});
}

std::string release_comment(const std::string& version) {
  return "zern-launcher version=" + version + " target=linux-x86_64";
}

std::string release_bundle_path(const std::string& version) {
  return "launcher/zern-launcher-" + version + ".tar.gz";
}

std::string publish_release(DownloadHost& host, const std::string& version,
                            const std::string& bundle, const std::string& signature_base64) {
  const std::string bundle_path = release_bundle_path(version);
  // latest.json is rewritten on each call, so the feed names only the version published last. Its
  // bundle URL points at this same host.
  host.add_file(bundle_path, bundle);
  nlohmann::json feed = {
      {"version", version},
      {"notes", "test release"},
      {"platforms",
       {{"linux-x86_64", {{"url", host.url(bundle_path)}, {"signature", signature_base64}}}}}};
  host.add_file("launcher/latest.json", feed.dump());
  return host.url("launcher/latest.json");
}

void hold_bundle(DownloadHost& host, const std::string& version, uint64_t first_bytes) {
  // The negative stall paired with stall_after gives the hold the header describes: bytes up to
  // first_bytes are sent, then nothing more until the host lets stalls go.
  host.set_faults(release_bundle_path(version),
                  {.stall = std::chrono::milliseconds(-1), .stall_after = first_bytes});
}

}  // namespace zern::test
