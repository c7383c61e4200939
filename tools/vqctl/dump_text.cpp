/*
 * Turns the contents of a crash or hang dump, already read into a DumpReport, into lines of text
 * or a list of JSON objects. DumpReportText and DumpReportJson both run WalkReport and differ just
 * in the two callbacks they hand it. For a command, BreadcrumbLine and BreadcrumbJson take its
 * name, state and doubts from FactsOf, and addresses are placed through ModuleAt, so both forms
 * agree. Nothing is kept between calls.
 */
#include "dump_text.h"

#include <cstdio>
#include <ctime>

#include "common/breadcrumbs.h"
#include "crash/crash_text.h"
#include "protocol.h"

namespace vqctl {

using Json = nlohmann::ordered_json;

const DumpModule* ModuleAt(const std::vector<DumpModule>& modules, uint64_t address) {
  // Comparing the distance from the base with the size avoids computing base + size, which could
  // wrap near the top of the address range. With base 0x10000000 and size 0x5000, 0x10004fff is
  // inside and 0x10005000 is not.
  for (const DumpModule& module : modules)
    if (address >= module.base && address - module.base < module.size) return &module;
  return nullptr;
}

std::string ModuleOffset(const std::vector<DumpModule>& modules, uint64_t address) {
  if (const DumpModule* module = ModuleAt(modules, address))
    return crash::ModuleOffsetText(module->name, address - module->base);
  return crash::ModuleOffsetText(std::string(), address);
}

std::string UtcMicrosText(uint64_t micros) {
  // Whole seconds make the date and the remainder is padded to six digits, so 1500000 gives
  // "1970-01-01 00:00:01.500000 UTC". gmtime returns null for a time it cannot convert, and the
  // date then stays "?".
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  char date[32] = "?";
  if (const std::tm* utc = std::gmtime(&seconds)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06u UTC", date, static_cast<unsigned>(micros % 1000000));
  return text;
}

namespace {

// What a command's text line and JSON object both say about it.
struct CrumbFacts {
  bool hasCode;
  std::string name;  // the command's name, "unknown"; empty without a code
  bool returned;
  bool onFaultingThread;
  bool hung;
  std::vector<std::string> doubts;
};

CrumbFacts FactsOf(const crash::Breadcrumb& crumb, uint32_t faultingThreadId, const crash::DumpFacts* facts) {
  CrumbFacts out;
  out.hasCode = (crumb.flags & breadcrumbs::kHasCode) != 0;
  if (out.hasCode) {
    // The lookup takes the type as well as the code. A pair it does not find leaves hasCode true,
    // so the number is still printed, with "unknown" beside it.
    const vq::protocol::MessageDesc* command = vq::protocol::FindMessage(crumb.type, vq::protocol::Kind::kCommand,
                                                                         crumb.code);
    out.name = command ? command->name : "unknown";
  }
  out.returned = (crumb.flags & breadcrumbs::kReturned) != 0;
  // Thread id 0 means that no thread faulted, so nothing is marked then. A returned command is not
  // marked even on the faulting thread, since its call was already over.
  out.onFaultingThread = !out.returned && faultingThreadId != 0 && crumb.threadId == faultingThreadId;
  out.hung = (crumb.flags & breadcrumbs::kHung) != 0;
  if (facts) out.doubts = crash::BreadcrumbDoubts(crumb, *facts);
  return out;
}

std::string BreadcrumbLine(const crash::Breadcrumb& crumb, uint32_t faultingThreadId,
                           const crash::DumpFacts* facts) {
  const CrumbFacts said = FactsOf(crumb, faultingThreadId, facts);
  std::string state = said.returned ? "returned" : "running";
  if (said.onFaultingThread) state += " (faulting thread)";
  // Added whatever the state before it, so "returned hung" is possible: a call that was reported
  // hung and came back later.
  if (said.hung) state += " hung";
  const std::string code = said.hasCode ? std::to_string(crumb.code) + " " + said.name : "none";
  // snprintf cuts the line at 255 characters instead of overrunning the buffer. The doubts, whose
  // length is open, are appended to the string afterwards and escape that limit.
  char text[256];
  std::snprintf(text, sizeof text, "#%u %s thread %u type %u code %s length %u %s",
                static_cast<unsigned>(crumb.sequence), UtcMicrosText(crumb.beganMicros).c_str(),
                static_cast<unsigned>(crumb.threadId), static_cast<unsigned>(crumb.type), code.c_str(),
                static_cast<unsigned>(crumb.payloadLength), state.c_str());
  std::string line = text;
  // Two doubts a and b come out as " [cannot be true: a; b]": the first opens the bracket, the
  // last closes it, and a single doubt does both.
  for (size_t i = 0; i < said.doubts.size(); ++i)
    line += (i == 0 ? " [cannot be true: " : "; ") + said.doubts[i] + (i + 1 == said.doubts.size() ? "]" : "");
  return line;
}

// The address, the module that holds it (or null) and the offset in it, and
// the two as ModuleOffset writes them.
void AddPlace(Json& object, const std::vector<DumpModule>& modules, uint64_t address) {
  const DumpModule* module = ModuleAt(modules, address);
  object["address"] = address;
  object["module"] = module ? Json(module->name) : Json(nullptr);
  object["offset"] = module ? address - module->base : address;
  object["place"] = ModuleOffset(modules, address);
}

std::string ExceptionCodeText(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

std::vector<std::string> BreadcrumbLines(const std::vector<crash::Breadcrumb>& crumbs, uint32_t faultingThreadId,
                                         const crash::DumpFacts* facts) {
  std::vector<std::string> lines;
  for (const crash::Breadcrumb& crumb : crumbs) lines.push_back(BreadcrumbLine(crumb, faultingThreadId, facts));
  return lines;
}

Json BreadcrumbJson(const crash::Breadcrumb& crumb, uint32_t faultingThreadId, const crash::DumpFacts* facts,
                    const char* kind) {
  const CrumbFacts said = FactsOf(crumb, faultingThreadId, facts);
  // A command without a code keeps the keys code and name, set to null, whereas cannot_be_true is
  // present just when there are doubts.
  Json object{{"kind", kind},
              {"sequence", crumb.sequence},
              {"time_us", crumb.beganMicros},
              {"time", UtcMicrosText(crumb.beganMicros)},
              {"thread", crumb.threadId},
              {"type", crumb.type},
              {"code", said.hasCode ? Json(crumb.code) : Json(nullptr)},
              {"name", said.hasCode ? Json(said.name) : Json(nullptr)},
              {"length", crumb.payloadLength},
              {"state", said.returned ? "returned" : "running"},
              {"faulting_thread", said.onFaultingThread},
              {"hung", said.hung}};
  if (!said.doubts.empty()) object["cannot_be_true"] = said.doubts;
  return object;
}

std::vector<crash::Breadcrumb> RunningOrHung(const std::vector<crash::Breadcrumb>& crumbs) {
  // A command is left out just when it returned and was not reported hung. One that hung and
  // returned later is kept.
  std::vector<crash::Breadcrumb> active;
  for (const crash::Breadcrumb& crumb : crumbs)
    if (!(crumb.flags & breadcrumbs::kReturned) || (crumb.flags & breadcrumbs::kHung)) active.push_back(crumb);
  return active;
}

namespace {

// The report walked in its order: each entry goes to `entry` as text and as
// JSON, the text form's headings and bracketed notes to `heading` as text
// alone. Both forms are written from this one walk, so they cannot disagree
// on order or content.
template <typename Heading, typename Entry>
void WalkReport(const DumpReport& report, Heading heading, Entry entry) {
  // A dump without an exception passes 0, which keeps FactsOf from marking any command as running
  // on the faulting thread.
  const uint32_t faultingThread = report.crashed ? report.threadId : 0;
  if (report.crashed) {
    entry(false,
          "exception " + ExceptionCodeText(report.exceptionCode) + " " + crash::ExceptionName(report.exceptionCode),
          Json{{"kind", "exception"},
               {"code", ExceptionCodeText(report.exceptionCode)},
               {"name", crash::ExceptionName(report.exceptionCode)}});
    Json address{{"kind", "address"}};
    AddPlace(address, report.modules, report.exceptionAddress);
    entry(false, "address " + ModuleOffset(report.modules, report.exceptionAddress), address);
    entry(false, "thread " + std::to_string(report.threadId), Json{{"kind", "thread"}, {"thread", report.threadId}});
  } else {
    entry(false, "no exception: a dump of the running service (a hang dump)", Json{{"kind", "hang"}});
  }
  // What was under way first: the command a crash interrupted, the calls
  // that hung.
  const crash::DumpFacts* facts = &report.crumbs.facts;
  heading("running and hung commands");
  // These commands turn up again in the full list at the end. The kind, "command" here and
  // "breadcrumb" there, tells the two JSON objects apart.
  const std::vector<crash::Breadcrumb> active = RunningOrHung(report.crumbs.crumbs);
  // Notes like this one go to heading, so in JSON an empty section simply yields no objects.
  if (active.empty()) heading("  (none)");
  for (const crash::Breadcrumb& crumb : active)
    entry(true, BreadcrumbLine(crumb, faultingThread, facts),
          BreadcrumbJson(crumb, faultingThread, facts, "command"));

  heading("modules");
  for (size_t i = 0; i < report.modules.size(); ++i) {
    const DumpModule& module = report.modules[i];
    // modulePaths runs parallel to modules by index. Where it is shorter, the module's file name
    // serves as the path.
    const std::string& path = i < report.modulePaths.size() ? report.modulePaths[i] : module.name;
    char text[64];
    std::snprintf(text, sizeof text, "0x%08llx 0x%08x ", static_cast<unsigned long long>(module.base),
                  static_cast<unsigned>(module.size));
    entry(true, text + path,
          Json{{"kind", "module"},
               {"base", module.base},
               {"size", module.size},
               {"name", module.name},
               {"path", path}});
  }

  for (const DumpStack& stack : report.stacks) {
    // hungSequence 0 marks the faulting thread's stack. Another value is the sequence number of
    // the hung command the stack belongs to.
    if (stack.hungSequence == 0) heading("stack");
    else
      heading("stack of thread " + std::to_string(stack.threadId) + " (command #" +
              std::to_string(stack.hungSequence) + " hung)");
    if (stack.frames.empty()) heading("  (" + stack.missing + ")");
    for (size_t i = 0; i < stack.frames.size(); ++i) {
      const DumpFrame& frame = stack.frames[i];
      Json object{
          {"kind", "frame"}, {"thread", stack.threadId}, {"stack", stack.hungSequence ? "hung" : "faulting"}};
      if (stack.hungSequence) object["command"] = stack.hungSequence;
      object["index"] = i;
      AddPlace(object, report.modules, frame.address);
      std::string line = "#" + std::to_string(i) + " " + ModuleOffset(report.modules, frame.address);
      // Without a function name the JSON has a null function and no displacement. With one, a
      // displacement of 28 is written as "+0x1c" after the name in the text, but as the number 28
      // in JSON.
      if (frame.function.empty()) {
        object["function"] = nullptr;
      } else {
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(frame.displacement));
        line += " " + frame.function + offset;
        object["function"] = frame.function;
        object["displacement"] = frame.displacement;
      }
      entry(true, line, object);
    }
  }

  heading("breadcrumbs (newest first)");
  const crash::DumpBreadcrumbs& crumbs = report.crumbs;
  // An empty list can mean no breadcrumb data in the dump, data that could not be read, or no
  // command so far; the state decides which note is printed.
  if (crumbs.state == crash::DumpBreadcrumbs::kAbsent) heading("  (none in this dump)");
  else if (crumbs.crumbs.empty() && crumbs.state == crash::DumpBreadcrumbs::kDamaged) heading("  (unreadable)");
  else if (crumbs.crumbs.empty()) heading("  (no command had been dispatched)");
  for (const crash::Breadcrumb& crumb : crumbs.crumbs)
    entry(true, BreadcrumbLine(crumb, faultingThread, facts),
          BreadcrumbJson(crumb, faultingThread, facts, "breadcrumb"));
}

}  // namespace

std::vector<std::string> DumpReportText(const DumpReport& report) {
  std::vector<std::string> lines;
  WalkReport(
      report, [&](const std::string& text) { lines.push_back(text); },
      [&](bool indented, const std::string& text, const Json&) { lines.push_back((indented ? "  " : "") + text); });
  return lines;
}

std::vector<Json> DumpReportJson(const DumpReport& report) {
  std::vector<Json> objects;
  // The heading callback does nothing and the text is ignored, so the result holds one object for
  // each entry, in report order.
  WalkReport(
      report, [](const std::string&) {},
      [&](bool, const std::string&, const Json& object) { objects.push_back(object); });
  return objects;
}

}  // namespace vqctl
