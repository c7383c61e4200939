#include "dump_text.h"

#include <cstdio>
#include <ctime>

#include "common/breadcrumbs.h"
#include "crash/crash_text.h"
#include "protocol.h"

namespace vqctl {

std::string ModuleOffset(const std::vector<DumpModule>& modules, uint64_t address) {
  for (const DumpModule& module : modules)
    if (address >= module.base && address - module.base < module.size)
      return crash::ModuleOffsetText(module.name, address - module.base);
  return crash::ModuleOffsetText(std::string(), address);
}

std::string UtcMicrosText(uint64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  char date[32] = "?";
  if (const std::tm* utc = std::gmtime(&seconds)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06u UTC", date, static_cast<unsigned>(micros % 1000000));
  return text;
}

namespace {

std::string CommandText(const crash::Breadcrumb& crumb) {
  if (!(crumb.flags & breadcrumbs::kHasCode)) return "none";
  const vq::protocol::MessageDesc* command =
      vq::protocol::FindMessage(crumb.type, vq::protocol::Kind::kCommand, crumb.code);
  return std::to_string(crumb.code) + " " + (command ? command->name : "unknown");
}

}  // namespace

std::vector<std::string> BreadcrumbLines(const std::vector<crash::Breadcrumb>& crumbs, uint32_t faultingThreadId,
                                         const crash::DumpFacts* facts) {
  std::vector<std::string> lines;
  for (const crash::Breadcrumb& crumb : crumbs) {
    const bool returned = (crumb.flags & breadcrumbs::kReturned) != 0;
    std::string state = returned ? "returned" : "running";
    if (!returned && faultingThreadId != 0 && crumb.threadId == faultingThreadId) state += " (faulting thread)";
    if (crumb.flags & breadcrumbs::kHung) state += " hung";
    char text[256];
    std::snprintf(text, sizeof text, "#%u %s thread %u type %u code %s length %u %s",
                  static_cast<unsigned>(crumb.sequence), UtcMicrosText(crumb.beganMicros).c_str(),
                  static_cast<unsigned>(crumb.threadId), static_cast<unsigned>(crumb.type),
                  CommandText(crumb).c_str(), static_cast<unsigned>(crumb.payloadLength), state.c_str());
    std::string line = text;
    const std::vector<std::string> doubts = facts ? crash::BreadcrumbDoubts(crumb, *facts) : std::vector<std::string>();
    for (size_t i = 0; i < doubts.size(); ++i)
      line += (i == 0 ? " [cannot be true: " : "; ") + doubts[i] + (i + 1 == doubts.size() ? "]" : "");
    lines.push_back(line);
  }
  return lines;
}

std::vector<crash::Breadcrumb> RunningOrHung(const std::vector<crash::Breadcrumb>& crumbs) {
  std::vector<crash::Breadcrumb> active;
  for (const crash::Breadcrumb& crumb : crumbs)
    if (!(crumb.flags & breadcrumbs::kReturned) || (crumb.flags & breadcrumbs::kHung)) active.push_back(crumb);
  return active;
}

}  // namespace vqctl
