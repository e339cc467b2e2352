// Walks a generated project folder: the first scan (everything hashed) against the periodic
// rescan (nothing changed, nothing read; the median of several), and the hashing rate of one large
// file. Arguments: number of files (default 5000), size of each in bytes (default 4096).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "files/file_hash.hpp"
#include "files/scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rescan_runs = 9;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write_file(const fs::path& file, std::size_t bytes, char fill) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string content(bytes, fill);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage usage{"velmora-bench-files-scan", "[FILES] [BYTES]"};
  answer_help(usage, argc, argv);
  at_most(usage, argc, 2);
  const std::size_t files = argc > 1 ? count_argument(usage, argv[1], "FILES", 1, 1000000) : 5000;
  const std::size_t bytes = argc > 2 ? count_argument(usage, argv[2], "BYTES", 0, 16 << 20) : 4096;
  std::string pattern = fs::temp_directory_path() / "velmora-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path root = pattern;
  for (std::size_t i = 0; i < files; ++i) {
    write_file(root / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".gd"), bytes,
               static_cast<char>('a' + i % 26));
  }

  velmora::ScanCache cache;
  auto start = Clock::now();
  auto first = velmora::scan_project(cache, root);
  double first_ms = millis_since(start);
  // One rescan is at the mercy of whatever else the machine does: take the median of several.
  // Rescans list the files left out, as an editor's do.
  std::vector<double> rescans;
  velmora::ScanResult again;
  std::vector<velmora::LeftOutFile> left_out;
  for (int i = 0; i < rescan_runs; ++i) {
    start = Clock::now();
    left_out.clear();
    again = velmora::scan_project(cache, root, &left_out);
    rescans.push_back(millis_since(start));
  }
  std::sort(rescans.begin(), rescans.end());
  const double rescan_ms = rescans[rescans.size() / 2];
  std::printf("files: %zu of %zu bytes\n", first.size(), bytes);
  std::printf("first scan (hashing all): %.1f ms\n", first_ms);
  std::printf(
      "rescan (unchanged, cached): %.1f ms (%.2f us per file; median of %d, fastest %.1f ms)\n",
      rescan_ms, rescan_ms * 1000.0 / static_cast<double>(again.size() ? again.size() : 1),
      rescan_runs, rescans.front());

  write_file(root / "big.bin", 256u << 20, 'z');
  start = Clock::now();
  auto hashed = velmora::hash_file(root / "big.bin");
  double hash_ms = millis_since(start);
  std::printf("hash_file 256 MiB: %.1f ms (%.0f MiB/s)%s\n", hash_ms, 256.0 / (hash_ms / 1000.0),
              hashed ? "" : " FAILED");
  fs::remove_all(root);
  return 0;
}
