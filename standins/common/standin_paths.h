// Folders the stand-ins keep their files in: named by an environment setting,
// else beside the running program or the stand-in module itself.
#pragma once

#include <string>

namespace standin {

// The folder of the running program; "." when its path cannot be had whole.
std::string ExecutableDirectory();
// The folder of the module (DLL or program) this code is linked into; "."
// when its path cannot be had whole, and always "." outside Windows.
std::string ModuleDirectory();
// The environment setting's value, or fallback when the setting is unset,
// empty, or too long for a path (MAX_PATH characters or more).
std::string SettingOr(const char* name, const std::string& fallback);
// The part of a path after its last separator ('\\' or '/'): its file name.
std::string FileNameOf(const std::string& path);

}  // namespace standin
