// The deployed images are laid out so that Wine maps them from their files
// instead of copying them into the process's private memory: sections
// aligned to the page in the file, and every DLL at a preferred base of its
// own, where it really loads in the running service.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "win_test_support.h"

namespace {

using namespace std::chrono_literals;

struct ImageHeader {
  bool valid = false;
  uint32_t fileAlignment = 0;
  uint32_t imageBase = 0;
  uint32_t sizeOfImage = 0;
};

// The optional header of a 32-bit PE file, read from the file itself.
ImageHeader ReadHeader(const std::string& path) {
  ImageHeader header;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(4096);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() < 512) return header;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes.data(), sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      static_cast<size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > bytes.size())
    return header;
  IMAGE_NT_HEADERS32 nt;
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return header;
  header.valid = true;
  header.fileAlignment = nt.OptionalHeader.FileAlignment;
  header.imageBase = nt.OptionalHeader.ImageBase;
  header.sizeOfImage = nt.OptionalHeader.SizeOfImage;
  return header;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The images of one folder (not below), by lower-case file name.
std::map<std::string, std::string> Images(const std::string& dir) {
  std::map<std::string, std::string> images;
  for (const char* pattern : {"*.exe", "*.dll"})
    for (const std::string& name : vqtest::FileNames(dir, pattern)) images[Lower(name)] = dir + "\\" + name;
  return images;
}

TEST(ImageLayoutTest, EveryImageIsPageAlignedAndEveryDllHasABaseOfItsOwn) {
  struct Range {
    std::string path;
    uint32_t begin, end;
  };
  std::vector<Range> dlls;
  std::map<std::string, std::string> images = Images(vqtest::BinDirectory());
  for (const auto& [name, path] : Images(vqtest::BinDirectory() + "\\noexport")) images["noexport\\" + name] = path;
  ASSERT_GT(images.count("vqcoreservice.exe"), 0u);
  for (const auto& [name, path] : images) {
    SCOPED_TRACE(name);
    const ImageHeader header = ReadHeader(path);
    ASSERT_TRUE(header.valid);
    EXPECT_EQ(header.fileAlignment, 4096u);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0)
      dlls.push_back({name, header.imageBase, header.imageBase + header.sizeOfImage});
  }
  ASSERT_GE(dlls.size(), 9u);
  std::sort(dlls.begin(), dlls.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < dlls.size(); ++i)
    EXPECT_LE(dlls[i - 1].end, dlls[i].begin) << dlls[i - 1].path << " overlaps " << dlls[i].path;
}

// In the running service, with every stand-in loaded, each of the
// deployment's DLLs sits at the base it asks for: none was relocated.
TEST(ImageLayoutTest, TheServiceLoadsEveryDllAtItsPreferredBase) {
  vqtest::Deployment deployment("host-images");
  vqtest::ChildProcess service;
  ASSERT_TRUE(service.Start(deployment.Path("VqCoreService.exe"), {}, deployment.Environment()));
  // The playback engine is the last library the start-up loads; the HTTP
  // manager starts after it.
  ASSERT_TRUE(vqtest::WaitUntil(
      [&] {
        const std::vector<std::string> lines = vqtest::ReadLines(deployment.standinDir + "\\sequence.journal");
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find(" VqHttp InitVqHttpMgr") != std::string::npos;
        });
      },
      30s))
      << service.Output();

  HMODULE modules[256];
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcessModules(service.Handle(), modules, sizeof modules, &needed));
  const std::string prefix = Lower(deployment.dir + "\\");
  std::vector<std::string> checked;
  for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 256; ++i) {
    char path[MAX_PATH] = "";
    if (!GetModuleFileNameExA(service.Handle(), modules[i], path, MAX_PATH)) continue;
    const std::string lower = Lower(path);
    if (lower.compare(0, prefix.size(), prefix) != 0) continue;  // Wine's own libraries
    SCOPED_TRACE(path);
    const ImageHeader header = ReadHeader(path);
    ASSERT_TRUE(header.valid);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(modules[i]), header.imageBase);
    checked.push_back(lower.substr(prefix.size()));
  }
  for (const char* dll : {"audioengine.dll", "netfetch.dll", "vqmv.dll", "relayhub.dll", "vqlog.dll"})
    EXPECT_NE(std::find(checked.begin(), checked.end(), dll), checked.end()) << dll << " not loaded";
  service.Kill();
}

}  // namespace
