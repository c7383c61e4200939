// Stand-in for the configuration manager: an INI file,
// %VQ_CONFIG_DIR%\config.ini (default: config.ini beside the executable).
// The file is read again on every call, so a change is seen at once.
//
//   [section]          section and key names match case-insensitively
//   key = value        surrounding spaces are dropped; ';' or '#' starts a
//                      comment line; the first matching key wins
//
// Booleans are true/false/1/0 in any case; anything else counts as absent.
// The journal %VQ_STANDIN_DIR%\VqModConfig.journal records
// "GetConfigString <section> <key>" and "GetConfigBool <section> <key>".
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "standin_journal.h"
#include "standin_paths.h"
#include "vq/vqmodconfig.h"

namespace {

standin::Journal& TheJournal() {
  // Never destroyed: calls may still come during the process's exit.
  static standin::Journal* journal = new standin::Journal("VqModConfig");
  return *journal;
}

std::string ConfigPath() {
  return standin::SettingOr("VQ_CONFIG_DIR", standin::ExecutableDirectory()) + "\\config.ini";
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

bool SameText(const std::string& a, const char* b) {
  return b && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b, -1) == CSTR_EQUAL;
}

std::optional<std::string> ReadValue(const char* section, const char* key) {
  std::ifstream in(ConfigPath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  bool inSection = false;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // UTF-8 mark
    first = false;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      inSection = close != std::string::npos && SameText(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    const size_t equals = line.find('=');
    if (inSection && equals != std::string::npos && SameText(Trim(line.substr(0, equals)), key))
      return Trim(line.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<bool> ParseBool(const std::string& text) {
  if (SameText(text, "true") || text == "1") return true;
  if (SameText(text, "false") || text == "0") return false;
  return std::nullopt;
}

class ConfigManager : public IConfigManager {
 public:
  bool Reserved0() override { return false; }
  bool Reserved1() override { return false; }
  bool Reserved2() override { return false; }
  bool Reserved3() override { return false; }

  bool GetConfigString(const char* section, const char* key, std::string& out) override {
    TheJournal().Record(std::string("GetConfigString ") + (section ? section : "") + " " + (key ? key : ""));
    const std::optional<std::string> value = ReadValue(section, key);
    if (!value) return false;
    out = *value;
    return true;
  }

  bool Reserved5() override { return false; }
  bool Reserved6() override { return false; }
  bool Reserved7() override { return false; }
  bool Reserved8() override { return false; }
  bool Reserved9() override { return false; }
  bool Reserved10() override { return false; }
  bool Reserved11() override { return false; }
  bool Reserved12() override { return false; }
  bool Reserved13() override { return false; }
  bool Reserved14() override { return false; }
  bool Reserved15() override { return false; }
  bool Reserved16() override { return false; }
  bool Reserved17() override { return false; }
  bool Reserved18() override { return false; }
  bool Reserved19() override { return false; }
  bool Reserved20() override { return false; }
  bool Reserved21() override { return false; }
  bool Reserved22() override { return false; }
  bool Reserved23() override { return false; }
  bool Reserved24() override { return false; }
  bool Reserved25() override { return false; }
  bool Reserved26() override { return false; }
  bool Reserved27() override { return false; }

  bool GetConfigBool(const char* section, const char* key, uint8_t* out) override {
    TheJournal().Record(std::string("GetConfigBool ") + (section ? section : "") + " " + (key ? key : ""));
    const std::optional<std::string> text = ReadValue(section, key);
    const std::optional<bool> value = text ? ParseBool(*text) : std::nullopt;
    if (!value || !out) return false;
    *out = *value ? 1 : 0;
    return true;
  }
};

}  // namespace

IConfigManager* AfxGetConfigManager() {
  // Never destroyed: callers may use it until the process ends, even from
  // static destructors of other modules.
  static ConfigManager* manager = new ConfigManager;
  return manager;
}
