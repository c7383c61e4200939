#include "standin_paths.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace standin {

#if defined(_WIN32)
namespace {
std::string DirectoryOf(HMODULE module) {
  char path[MAX_PATH] = "";
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut short, and its last separator could then name the
  // wrong folder.
  if (n == 0 || n >= MAX_PATH) return ".";
  const std::string p(path, n);
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}
}  // namespace

std::string ExecutableDirectory() { return DirectoryOf(nullptr); }

std::string ModuleDirectory() {
  // This file is linked into each stand-in, so its own address names the
  // stand-in's module.
  HMODULE self = nullptr;
  // The unchanged-refcount flag means no FreeLibrary is owed for this handle.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ModuleDirectory), &self);
  return DirectoryOf(self);
}

std::string SettingOr(const char* name, const std::string& fallback) {
  char buffer[MAX_PATH] = "";
  const DWORD n = GetEnvironmentVariableA(name, buffer, MAX_PATH);
  // A value that does not fit returns the size it needs, so 259 characters is the longest
  // accepted.
  return (n > 0 && n < MAX_PATH) ? std::string(buffer, n) : fallback;
}
#else
std::string ExecutableDirectory() { return "."; }

std::string ModuleDirectory() { return "."; }

std::string SettingOr(const char* name, const std::string& fallback) {
  constexpr size_t kMaxPath = 260;
  const char* value = std::getenv(name);
  return value && *value && std::strlen(value) < kMaxPath ? std::string(value) : fallback;
}
#endif

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  // A path ending in a separator gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace standin
