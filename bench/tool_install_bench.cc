// Installing a tool from its cached package against the shell's own pair:
// `unzip -q` of the same package followed by `sha256sum` of every file it
// unpacked, on the same data in the same run, page cache warm for both.
//
//   tovik-bench-tool-install [MiB] [files]     (default 256 MiB, 2000 files)
//
// The install is install_tool_release with the package in its cache file:
// the signature, the cache's digest (seeding's check), the size shortcut,
// the package's digest, unpacking into the staging folder, the digest of
// every listed file, the move into place and the markers. Prints the
// median of three rounds of each, their ratio (below 1: the install is
// faster) and where the install's time goes, measured piece by piece:
// digesting the package, inflating, writing, digesting the files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "base/digest.h"
#include "base/json/basics.h"
#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/tools/file_digest.h"
#include "desktop/tools/install.h"
#include "desktop/tools/package_extract.h"
#include "desktop/tools/tool_package.h"
#include "desktop/tools/zip_reader.h"
#include "tests/support/package_builder.h"
#include "tests/support/test_signer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovik::json::Json;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return status;
}

struct File {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
  std::string digest;
  std::string deflated;
};

// Text-like content (words and numbers, which deflate to about a third)
// for most files, random bytes (which do not deflate) for every fourth, as
// a tool's mix of programs, libraries and data.
std::string make_content(std::mt19937_64& random, size_t size, bool incompressible) {
  std::string out;
  out.reserve(size + 16);
  if (incompressible) {
    while (out.size() < size) {
      const uint64_t word = random();
      out.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
  } else {
    static const char* const kWords[] = {"tool",   "launch", "render", "frame", "buffer", "value",  "module", "window",
                                         "thread", "packet", "index",  "layer", "shader", "vertex", "cache",  "token"};
    while (out.size() < size) {
      out += kWords[random() % 16];
      out += ' ';
      out += std::to_string(random() % 100000);
      out += (random() % 8 == 0) ? '\n' : ' ';
    }
  }
  out.resize(size);
  return out;
}

std::string raw_deflate(const std::string& content) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, content.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// 2,000 files by default: many small ones, some of a few hundred KiB, a
// few of several MiB, about a third of the bytes in each class.
std::vector<File> make_files(uint64_t total, size_t count) {
  std::mt19937_64 random(20);
  std::vector<size_t> sizes;
  const size_t large = std::max<size_t>(1, count / 40);
  const size_t medium = std::max<size_t>(1, count / 5);
  const size_t small = count - large - medium;
  for (size_t i = 0; i < small; ++i) sizes.push_back(1024 + random() % (2 * total / 3 / small));
  for (size_t i = 0; i < medium; ++i) sizes.push_back(1024 + random() % (2 * total / 3 / medium));
  for (size_t i = 0; i < large; ++i) sizes.push_back(1024 + random() % (2 * total / 3 / large));
  uint64_t sum = 0;
  for (size_t s : sizes) sum += s;
  for (size_t& s : sizes)
    s = static_cast<size_t>(static_cast<double>(s) * static_cast<double>(total) / static_cast<double>(sum));
  std::shuffle(sizes.begin(), sizes.end(), random);

  std::vector<File> files(sizes.size());
  std::vector<std::thread> workers;
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < files.size(); i += threads) {
        std::mt19937_64 own(i);
        files[i].name = "lib/d" + std::to_string(i % 37) + "/file-" + std::to_string(i) + ".bin";
        const std::string content = make_content(own, sizes[i], i % 4 == 3);
        files[i].size = content.size();
        files[i].crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        files[i].digest = tovik::sha256_hex(content);
        files[i].deflated = raw_deflate(content);
      }
    });
  }
  for (auto& w : workers) w.join();
  return files;
}

// The package: tovik-module.json, then every file deflated.
void write_package(const fs::path& path, const std::vector<File>& files, const Json& manifest) {
  std::ofstream out(path, std::ios::binary);
  std::string central;
  uint64_t offset = 0;
  uint32_t count = 0;
  auto add = [&](const std::string& name, uint64_t size, uint32_t crc, const std::string& deflated) {
    // What the local header and the central directory both say of the
    // entry: version 2.0, no flags, deflated, a fixed time, the sizes.
    auto put_entry = [&](std::string& record) {
      put(record, 20, 2);
      put(record, 0, 2);
      put(record, 8, 2);
      put(record, 0, 2);
      put(record, 0x21, 2);
      put(record, crc, 4);
      put(record, deflated.size(), 4);
      put(record, size, 4);
      put(record, name.size(), 2);
    };
    std::string header;
    put(header, 0x04034b50, 4);
    put_entry(header);
    put(header, 0, 2);
    header += name;
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(deflated.data(), static_cast<std::streamsize>(deflated.size()));
    put(central, 0x02014b50, 4);
    put(central, 0x0314, 2);
    put_entry(central);
    put(central, 0, 6);
    put(central, 0, 2);
    put(central, 0100644u << 16, 4);
    put(central, offset, 4);
    central += name;
    offset += header.size() + deflated.size();
    ++count;
  };
  const std::string text = manifest.dump();
  add("tovik-module.json", text.size(),
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))),
      raw_deflate(text));
  for (const File& f : files) add(f.name, f.size, f.crc, f.deflated);
  std::string end;
  put(end, 0x06054b50, 4);
  put(end, 0, 4);
  put(end, count, 2);
  put(end, count, 2);
  put(end, central.size(), 4);
  put(end, offset, 4);
  put(end, 0, 2);
  out.write(central.data(), static_cast<std::streamsize>(central.size()));
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

struct Round {
  double install = 0;
  double package_digest = 0;
  double extract = 0;
  double verify = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const fs::path dir = fs::temp_directory_path() / ("tovik-bench-tool-install-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path root = dir / "root";
  const fs::path package = root / "packages" / "m-1.0.0.tvpkg";
  fs::create_directories(package.parent_path());
  ::setenv("LOCALAPPDATA", (dir / "lad").c_str(), 1);
  ::unsetenv("TOVIK_RELEASE_PUBLIC_KEY_B64");

  std::printf("building a package of %zu files, %llu MiB\n", count, static_cast<unsigned long long>(mebibytes));
  // The mix deflates to a little over half its size.
  const std::vector<File> files = make_files(19 * (mebibytes << 20) / 10, count);
  Json digests = Json::object();
  uint64_t content = 0;
  for (const File& f : files) {
    digests[f.name] = f.digest;
    content += f.size;
  }
  write_package(package, files,
                {{"module_id", "m"}, {"version", "1.0.0"}, {"entrypoint", files[0].name}, {"files", digests}});
  std::printf("package: %.1f MiB, unpacked %.1f MiB\n", static_cast<double>(fs::file_size(package)) / (1 << 20),
              static_cast<double>(content) / (1 << 20));

  // A state with a release key of this run and a signed release whose
  // package is the cache file.
  tovik::test::TestSigner signer;
  tovik::desktop::StartOptions options;
  options.config_dir = dir / "lad" / "TovikPellacor";
  options.deployment.release_public_key = signer.public_key_base64();
  auto state = tovik::desktop::open_app_state(options);
  if (!state) {
    std::fprintf(stderr, "state: %s\n", state.error().one_line().c_str());
    return 1;
  }
  (*state)->storage.location.set(root);
  const auto digest = tovik::desktop::sha256_file_hex(package);
  if (!digest) return 1;
  const Json manifest = {{"package_sha256", *digest},
                         {"package_url", "https://download.tovik-pellacor.example/m-1.0.0.tvpkg"},
                         {"package_size", fs::file_size(package)},
                         {"entrypoint", files[0].name},
                         {"files", {{files[0].name, files[0].digest}}}};
  const tovik::desktop::ReleaseEnvelope release{1, "1.0.0", manifest, tovik::test::sign_manifest(signer, manifest)};

  std::vector<double> reference;
  std::vector<double> unzip_seconds;
  std::vector<Round> rounds;
  std::vector<double> inflate_only;
  for (int round = 0; round < 3; ++round) {
    const fs::path unzipped = dir / "reference";
    fs::remove_all(unzipped);
    auto start = Clock::now();
    if (run("unzip -q '" + package.string() + "' -d '" + unzipped.string() + "'") != 0) return 1;
    unzip_seconds.push_back(seconds_since(start));
    if (run("find '" + unzipped.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null") != 0) return 1;
    reference.push_back(seconds_since(start));
    fs::remove_all(unzipped);

    Round r;
    fs::remove_all(root / "tools");
    start = Clock::now();
    auto installed = tovik::desktop::install_tool_release(**state, "m", release);
    r.install = seconds_since(start);
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().one_line().c_str());
      return 1;
    }

    // The same work piece by piece.
    const fs::path staging = dir / "pieces" / "m" / "1.0.installing";
    fs::remove_all(dir / "pieces");
    fs::create_directories(staging);
    start = Clock::now();
    auto digest = tovik::desktop::sha256_file_hex(package);
    r.package_digest = seconds_since(start);
    start = Clock::now();
    auto archive = tovik::desktop::ZipArchive::open(package);
    if (!digest || !archive) return 1;
    tovik::Status extracted = tovik::desktop::extract_package_entries(
        *archive, staging,
        {tovik::desktop::kToolModuleManifestName, tovik::desktop::kToolUnsafePath,
         tovik::desktop::kToolPackageDigestMismatch});
    r.extract = seconds_since(start);
    start = Clock::now();
    tovik::Status verified =
        tovik::desktop::verify_staged_files(staging, digests, tovik::desktop::kToolFileMismatchPrefix);
    r.verify = seconds_since(start);
    if (!extracted || !verified) {
      std::fprintf(stderr, "install failed: %s\n",
                   (!extracted ? extracted.error() : verified.error()).one_line().c_str());
      return 1;
    }
    rounds.push_back(r);

    // Inflating alone, on the same threads, into nothing.
    start = Clock::now();
    std::vector<std::thread> workers;
    std::atomic<size_t> next{1};
    const size_t threads = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        auto own = archive->reopen();
        for (size_t i; (i = next++) < own->entries().size();) {
          (void)own->read(own->entries()[i], [](std::string_view) { return tovik::Status(); });
        }
      });
    }
    for (auto& w : workers) w.join();
    inflate_only.push_back(seconds_since(start));
  }
  fs::remove_all(dir);

  std::vector<double> totals;
  for (const Round& r : rounds) totals.push_back(r.install);
  const double install = median(totals);
  const Round& typical =
      *std::find_if(rounds.begin(), rounds.end(), [&](const Round& r) { return r.install == install; });
  const double ref = median(reference);
  const double unzip = median(unzip_seconds);
  std::printf("reference (unzip -q, sha256sum of every file): %.3f s (unzip %.3f s, sha256sum %.3f s)\n", ref, unzip,
              ref - unzip);
  std::printf("install from the cache:                        %.3f s\n", install);
  std::printf("where its time goes (the same work piece by piece):\n");
  std::printf("  digest of the package:   %.3f s (twice in an install: the cache's check, then the package's)\n",
              typical.package_digest);
  std::printf("  unpack (inflate, write): %.3f s; inflating alone on the same threads %.3f s\n", typical.extract,
              median(inflate_only));
  std::printf("  digests of the files:    %.3f s\n", typical.verify);
  std::printf("ratio install / reference: %.3f\n", install / ref);
  return 0;
}
