// Runs a fuzz target without libFuzzer (for compilers that have none): first
// every input named on the command line (a directory stands for the files
// in it, in name order), then --mutations N inputs made from them by a
// xorshift generator started from --seed S, so a run is the same each time.
// When an input makes the target fail, it is written to
// replay-failure-<index>.bin in the working directory before the process dies.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vq/little_endian.h"

// The sanitizers' death callback exists only when the program links their
// run-time: the build says so (VQ_REPLAY_SANITIZED), as the header alone is
// present with or without it.
#if defined(VQ_REPLAY_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#define VQ_HAVE_DEATH_CALLBACK 1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

constexpr size_t kLargestInput = 64 * 1024;

const Input* g_current = nullptr;
char g_currentName[64] = "";

// Called when the process dies (abort, or a sanitizer report): keeps the input.
void SaveCurrent() {
  if (!g_current || !g_currentName[0]) return;
  const int fd = open(g_currentName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (!g_current->empty() && write(fd, g_current->data(), g_current->size()) < 0) {
  }
  close(fd);
  static const char kNote[] = "replay: the failing input is in ";
  if (write(2, kNote, sizeof kNote - 1) < 0 || write(2, g_currentName, strlen(g_currentName)) < 0 ||
      write(2, "\n", 1) < 0) {
  }
}

void OnAbort(int) {
  SaveCurrent();
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

class XorShift {
 public:
  explicit XorShift(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return n ? static_cast<size_t>(Next() % n) : 0; }

 private:
  uint64_t state_;
};

// The values that sit on the edges of lengths, counts and signedness.
const uint32_t kInteresting[] = {0,       1,          2,          3,          4,          5,         8,
                                 20,      4096,       4098,       8748,       0x7FFF,     0x8000,    0xFFFF,
                                 0x10000, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

void Mutate(Input& input, const std::vector<Input>& seeds, XorShift& rng) {
  const int steps = 1 + static_cast<int>(rng.Below(4));
  for (int s = 0; s < steps; ++s) {
    switch (rng.Below(8)) {
      case 0:  // flip a bit
        if (!input.empty()) input[rng.Below(input.size())] ^= static_cast<uint8_t>(1u << rng.Below(8));
        break;
      case 1:  // a random byte
        if (!input.empty()) input[rng.Below(input.size())] = static_cast<uint8_t>(rng.Next());
        break;
      case 2: {  // an edge value as an aligned little-endian word
        if (input.size() < 4) break;
        const size_t at = rng.Below(input.size() / 4) * 4;
        const uint32_t v = kInteresting[rng.Below(sizeof kInteresting / sizeof kInteresting[0])];
        vq::StoreLE32(&input[at], v);
        break;
      }
      case 3: {  // insert random bytes
        const size_t n = 1 + rng.Below(16);
        const size_t at = rng.Below(input.size() + 1);
        Input bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng.Next());
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 4: {  // erase a range
        if (input.empty()) break;
        const size_t at = rng.Below(input.size());
        const size_t n = 1 + rng.Below(std::min<size_t>(input.size() - at, 16));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5:  // truncate
        input.resize(rng.Below(input.size() + 1));
        break;
      case 6: {  // a zero here and there: terminators for strings
        if (!input.empty()) input[rng.Below(input.size())] = 0;
        break;
      }
      default: {  // splice the tail of another seed
        const Input& other = seeds[rng.Below(seeds.size())];
        const size_t keep = rng.Below(input.size() + 1);
        const size_t from = rng.Below(other.size() + 1);
        input.resize(keep);
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
  }
  if (input.size() > kLargestInput) input.resize(kLargestInput);
}

bool ReadFile(const std::filesystem::path& path, Input& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

void Run(const Input& input, const std::string& name) {
  g_current = &input;
  std::snprintf(g_currentName, sizeof g_currentName, "replay-failure-%s.bin", name.c_str());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long mutations = 0;
  uint64_t seed = 1;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mutations" && i + 1 < argc) {
      mutations = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> inDir;
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) inDir.push_back(entry.path());
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else {
      files.push_back(arg);
    }
  }

  signal(SIGABRT, OnAbort);
#ifdef VQ_HAVE_DEATH_CALLBACK
  __sanitizer_set_death_callback(SaveCurrent);
#endif

  std::vector<Input> seeds;
  for (const auto& path : files) {
    Input input;
    if (!ReadFile(path, input)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
      return 2;
    }
    Run(input, "seed-" + path.filename().string());
    seeds.push_back(std::move(input));
  }
  if (seeds.empty()) seeds.emplace_back();

  XorShift rng(seed);
  for (unsigned long i = 0; i < mutations; ++i) {
    Input input = seeds[rng.Below(seeds.size())];
    Mutate(input, seeds, rng);
    Run(input, std::to_string(i));
  }
  std::printf("replay: %zu inputs from files and %lu mutations ran\n", files.size(), mutations);
  return 0;
}
