/*
 * Turns the words of a command line into checked values, and into the messages and help text shown
 * when they don't fit. A command's table goes through ParseArgs, which picks the option or
 * positional each word belongs to and has ReadValue check it before it enters ParsedArgs.
 * ParseCommandArgs wraps that for one command and copies the shared options into the process-wide
 * Settings; ParseGroupCommand first finds the command within a group. The payload text decoder is
 * built late from those settings, so the maker has to be set and the arguments parsed before
 * PayloadText is used. Parsed values point into the command tables, which therefore must outlive
 * them.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vq/hex_text.h"

namespace vqctl {
namespace {

// A bare "--" is too short to count, and a single dash doesn't either, so "-5" can be given as a
// positional number.
bool IsOption(const std::string& word) { return word.size() > 2 && word.compare(0, 2, "--") == 0; }

// Splits at each '|': "1|0|empty" gives three words. The list starts with one empty word so that
// back() is valid from the first letter on.
std::vector<std::string> Choices(const char* meta) {
  std::vector<std::string> words(1);
  for (const char* c = meta; *c; ++c) {
    if (*c == '|') words.emplace_back();
    else words.back() += *c;
  }
  return words;
}

// What a value of this kind must look like, for the error message.
std::string Expected(const OptionDesc& desc) {
  switch (desc.kind) {
    case ValueKind::kSwitch: return "no value";
    case ValueKind::kNumber: return "a number from " + std::to_string(desc.min) + " to " + std::to_string(desc.max);
    case ValueKind::kFloat: return "a finite number";
    case ValueKind::kText: return "a text of at most " + std::to_string(desc.max) + " bytes";
    case ValueKind::kHex: return "hex bytes, at most " + std::to_string(desc.max);
    case ValueKind::kSign: return "two numbers FIRST,SECOND from 0 to 4294967295";
    case ValueKind::kChoice: {
      std::string text = "one of ";
      const std::vector<std::string> words = Choices(desc.meta);
      for (size_t i = 0; i < words.size(); ++i) text += (i ? ", " : "") + words[i];
      return text;
    }
  }
  return "";
}

// Fills the field that belongs to the kind and returns false when the text doesn't fit. On failure
// *value may be partly written, so the caller must drop it.
bool ReadValue(const OptionDesc& desc, const std::string& text, Value* value) {
  value->desc = &desc;
  value->text = text;
  switch (desc.kind) {
    case ValueKind::kSwitch: value->number = 1; return true;
    case ValueKind::kNumber: return ParseNumber(text, desc.min, desc.max, &value->number);
    case ValueKind::kFloat: {
      // strtof would skip leading blanks, and an empty text would leave nothing to convert, so
      // both are refused first.
      if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
      char* end = nullptr;
      // strtof sets errno on a range error but doesn't clear it on success, so an older error
      // would otherwise reject a good number.
      errno = 0;
      value->real = std::strtof(text.c_str(), &end);
      // All of the text must be used ("1.5x" stops at the x), and "inf" and "nan", which strtof
      // reads, are refused by isfinite.
      return *end == '\0' && errno == 0 && std::isfinite(value->real);
    }
    case ValueKind::kText: return text.size() <= static_cast<uint64_t>(desc.max);
    case ValueKind::kHex:
      return vq::ParseHexText(text, &value->bytes) && value->bytes.size() <= static_cast<uint64_t>(desc.max);
    case ValueKind::kSign: {
      // Splits at the first comma. A second one lands in the right-hand part, where ParseUInt32
      // rejects it: "1,0x10" gives 1 and 16, "1,2,3" fails.
      const size_t comma = text.find(',');
      return comma != std::string::npos && ParseUInt32(text.substr(0, comma), &value->first) &&
             ParseUInt32(text.substr(comma + 1), &value->second);
    }
    case ValueKind::kChoice: {
      const std::vector<std::string> words = Choices(desc.meta);
      for (size_t i = 0; i < words.size(); ++i) {
        if (text == words[i]) {
          // The number is the position of the word, not its meaning: with "1|0|empty" the text "0"
          // yields 1. Reordering the words in meta changes what callers receive.
          value->number = static_cast<int64_t>(i);
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

std::string BadValue(const OptionDesc& desc, const std::string& text) {
  return std::string(desc.name) + " takes " + Expected(desc) + ", not \"" + text + "\"";
}

constexpr const char kMore[] = "(vqctl --help lists every command)";

// The shared options, in SharedOptions' bit order.
const OptionDesc kShared[] = {
    {"--timeout", ValueKind::kNumber, "MS", 0, 600000},
    {"--code-page", ValueKind::kNumber, "N", 0, 65535},
    {"--json", ValueKind::kSwitch, ""},
};

// A command's own options, then the shared ones it takes.
std::vector<const OptionDesc*> OptionsOf(const CommandDesc& desc) {
  // The pointers lead into desc and kShared, so desc must live as long as the list is used. Bit n
  // of desc.shared selects kShared[n]: a mask of 5 takes --timeout and --json.
  std::vector<const OptionDesc*> options;
  for (const OptionDesc& o : desc.options) options.push_back(&o);
  for (size_t bit = 0; bit < sizeof kShared / sizeof kShared[0]; ++bit)
    if (desc.shared & (1u << bit)) options.push_back(&kShared[bit]);
  return options;
}

// Edits from a to b: a letter added, dropped, changed, or two neighbours
// swapped ("itme" is one edit from "item").
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits between the first i letters of a and the first j of b. Row and column
  // 0 are the cost of adding or dropping everything.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a letter, adding one, or keeping or changing the last pair. The
      // swap below can beat it: for "itme" and "item" the last cell is d[2][2] + 1 = 1, where
      // these three give 2.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

TextDecoderMaker& Maker() {
  static TextDecoderMaker maker = nullptr;
  return maker;
}

// The cached decoder, null until PayloadText first needs it. It has to be reset whenever the maker
// or the code page changes, or texts would still be read in the old code page.
std::unique_ptr<vq::protocol::TextDecoder>& CurrentText() {
  static std::unique_ptr<vq::protocol::TextDecoder> text;
  return text;
}

}  // namespace

Settings& TheSettings() {
  static Settings settings;
  return settings;
}

void SetTextDecoderMaker(TextDecoderMaker maker) {
  Maker() = maker;
  CurrentText().reset();
}

const vq::protocol::TextDecoder& PayloadText() {
  // Built at first use, so that the code page from the command line is already in the settings.
  // When the maker returns null nothing is cached, and ASCII serves instead. The reference
  // returned ends with the next reset of the cache, so don't keep it across ParseCommandArgs.
  if (!CurrentText() && Maker()) CurrentText() = Maker()(TheSettings().codePage);
  return CurrentText() ? *CurrentText() : vq::protocol::AsciiText();
}

void ResolveAliases(std::string* command, std::vector<std::string>* args) {
  if (*command == "-V") *command = "--version";
  // "help play item" becomes the command "play" with "item -h", so the normal parsing prints the
  // usage. A lone "help" stays as it is.
  if (*command == "help" && !args->empty()) {
    *command = args->front();
    args->erase(args->begin());
    args->push_back("-h");
  }
}

std::string Closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = 0;
  // Near: at most a third of the word changed (one edit for short words).
  const size_t limit = std::max<size_t>(1, word.size() / 3);
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    // The strict comparison keeps the earlier candidate on a tie. An empty best means that none
    // has been near enough yet, so bestDistance isn't looked at before it is set.
    if (distance <= limit && (best.empty() || distance < bestDistance)) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

const Value* ParsedArgs::Find(const std::string& name) const {
  // Searched from the back, so the last of several values for a repeatable option wins; Values()
  // still gives them all.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it)
    if (name == it->desc->name) return &*it;
  return nullptr;
}

int64_t ParsedArgs::Number(const std::string& name, int64_t fallback) const {
  const Value* value = Find(name);
  // The fallback stands in only for a name that was not given. A switch reads as 1, and a choice
  // as the index of its word.
  return value ? value->number : fallback;
}

std::string ParsedArgs::Text(const std::string& name, const std::string& fallback) const {
  const Value* value = Find(name);
  return value ? value->text : fallback;
}

ParseOutcome ParseArgs(const CommandDesc& desc, const std::vector<std::string>& args, ParsedArgs* parsed,
                       std::string* error) {
  // Help is looked for before anything is checked, so -h works even beside wrong or missing
  // arguments. It also wins where it stands in the place of an option's value.
  for (const std::string& word : args) {
    if (word == "--") break;
    if (word == "-h" || word == "--help") return ParseOutcome::kHelp;
  }
  const std::vector<const OptionDesc*> options = OptionsOf(desc);
  size_t positional = 0;
  bool optionsEnded = false;
  std::vector<const OptionDesc*> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const OptionDesc* option = nullptr;
    std::string text;
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && IsOption(word)) {
      const size_t equals = word.find('=');
      // Without '=' equals is npos and substr takes the whole word. Only the first '=' splits, so
      // "--opt=a=b" has the value "a=b".
      const std::string name = word.substr(0, equals);
      for (const OptionDesc* o : options)
        if (name == o->name) option = o;
      if (!option) {
        std::vector<std::string> names;
        for (const OptionDesc* o : options) names.push_back(o->name);
        const std::string near = Closest(name, names);
        *error = "unknown option " + name + (near.empty() ? "" : " (did you mean " + near + "?)");
        return ParseOutcome::kError;
      }
      // Compares table entries, not texts, so "--tag 1 --tag=2" counts as the same option twice.
      for (const OptionDesc* g : given) {
        if (g == option && !option->repeatable) {
          *error = name + " is given twice";
          return ParseOutcome::kError;
        }
      }
      given.push_back(option);
      if (option->kind == ValueKind::kSwitch) {
        if (equals != std::string::npos) {
          *error = name + " takes no value";
          return ParseOutcome::kError;
        }
      } else if (equals != std::string::npos) {
        text = word.substr(equals + 1);
      } else {
        if (i + 1 >= args.size()) {
          *error = name + " needs a value (" + option->meta + ")";
          return ParseOutcome::kError;
        }
        // The next word is taken whatever it looks like, so a value may itself begin with dashes.
        // Moving i past it keeps it from being read again as an option or positional.
        text = args[++i];
      }
    } else {
      if (positional >= desc.positionals.size()) {
        *error = "unexpected argument \"" + word + "\"";
        return ParseOutcome::kError;
      }
      option = &desc.positionals[positional];
      // A repeatable positional never moves on and takes every further positional word, which is
      // why it has to be the last in the table.
      if (!option->repeatable) ++positional;
      else given.push_back(option);
      text = word;
    }
    Value value;
    if (!ReadValue(*option, text, &value)) {
      *error = BadValue(*option, text);
      return ParseOutcome::kError;
    }
    parsed->Add(std::move(value));
  }
  // Missing values can only be known once all words are read. On an error here, or at a later
  // word, *parsed already holds the values accepted so far and must not be used.
  for (size_t p = 0; p < desc.positionals.size(); ++p) {
    const OptionDesc& o = desc.positionals[p];
    if (!o.optional && !parsed->Has(o.name)) {
      *error = std::string(o.name) + " is required";
      return ParseOutcome::kError;
    }
  }
  for (const OptionDesc& o : desc.options) {
    if (o.required && !parsed->Has(o.name)) {
      *error = std::string(o.name) + " " + o.meta + " is required";
      return ParseOutcome::kError;
    }
  }
  return ParseOutcome::kOk;
}

std::string UsageLine(const CommandDesc& desc, bool withShared) {
  std::string line = desc.name;
  for (const OptionDesc& o : desc.positionals) {
    std::string word = o.name;
    if (o.repeatable) word += "...";
    line += " " + (o.optional ? "[" + word + "]" : word);
  }
  // Clearing the mask on a copy makes OptionsOf leave out the shared options. The copy must stay
  // in scope for the loop, whose pointers lead into it.
  CommandDesc own = desc;
  if (!withShared) own.shared = 0;
  for (const OptionDesc* o : OptionsOf(withShared ? desc : own)) {
    std::string word = o->name;
    if (o->kind != ValueKind::kSwitch) word += std::string(" ") + o->meta;
    line += " " + (o->required ? word : "[" + word + "]");
    if (o->repeatable) line += "...";
  }
  return line;
}

std::string HelpEntry(const CommandDesc& desc) {
  constexpr size_t kColumn = 44;
  std::string entry = "  " + UsageLine(desc, false);
  // Keeps at least two blanks before the summary. "  alive" has 7 characters and gets 37 blanks;
  // an entry longer than 42 puts its summary on a line of its own at the same column.
  if (entry.size() + 2 > kColumn) entry += "\n" + std::string(kColumn, ' ');
  else entry += std::string(kColumn - entry.size(), ' ');
  for (const char* c = desc.summary; *c; ++c)
    entry += *c == '\n' ? "\n" + std::string(kColumn, ' ') : std::string(1, *c);
  return entry + "\n";
}

int UsageError(const CommandDesc& desc, const std::string& message) {
  std::fprintf(stderr, "vqctl %s: %s\nusage: vqctl %s\n%s\n", desc.name, message.c_str(), UsageLine(desc).c_str(),
               kMore);
  return kExitUsage;
}

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "vqctl%s%s: %s\n%s\n", command.empty() ? "" : " ", command.c_str(), message.c_str(), kMore);
  return kExitUsage;
}

const CommandDesc* FindCommand(const std::vector<CommandDesc>& specs, const std::string& prefix,
                               const std::string& word) {
  // Group commands carry both words in their name, so "play" and "item" look up "play item"; an
  // empty prefix looks up the word alone. The result points into specs.
  const std::string name = prefix.empty() ? word : prefix + " " + word;
  for (const CommandDesc& desc : specs)
    if (name == desc.name) return &desc;
  return nullptr;
}

bool ParseCommandArgs(const CommandDesc& desc, const std::vector<std::string>& args, ParsedArgs* parsed,
                      int* exitCode) {
  std::string error;
  switch (ParseArgs(desc, args, parsed, &error)) {
    case ParseOutcome::kOk: {
      Settings& settings = TheSettings();
      // The current setting is the fallback, so an option that was not given, or that the command
      // doesn't take, leaves it unchanged.
      settings.linkWaitMs = static_cast<uint32_t>(parsed->Number("--timeout", settings.linkWaitMs));
      settings.codePage = static_cast<uint32_t>(parsed->Number("--code-page", settings.codePage));
      settings.json = settings.json || parsed->Has("--json");
      // The code page may just have changed; the next PayloadText builds a decoder for the new
      // one.
      CurrentText().reset();
      // A trial decoder is made and thrown away, so that a code page the system cannot convert
      // ends as a usage error here and not as a silent fall back to ASCII. Only a code page given
      // on the command line is tried.
      if (parsed->Has("--code-page") && Maker() && !Maker()(settings.codePage)) {
        *exitCode = UsageError(desc, "--code-page " + parsed->Text("--code-page") +
                                         " is no code page this system converts");
        return false;
      }
      return true;
    }
    case ParseOutcome::kHelp:
      std::printf("usage: vqctl %s\n%s\n", UsageLine(desc).c_str(), desc.summary);
      *exitCode = kExitOk;
      return false;
    case ParseOutcome::kError: break;
  }
  *exitCode = UsageError(desc, error);
  return false;
}

const CommandDesc* ParseGroupCommand(const std::vector<CommandDesc>& specs, const std::string& group,
                                     const std::vector<std::string>& args, ParsedArgs* parsed, int* exitCode) {
  std::string names;
  for (const CommandDesc& desc : specs) {
    const std::string name = desc.name;
    // Drops the group word: "play item" is listed as "item". For a name without a blank, npos + 1
    // wraps to 0 and the whole name stays.
    names += (names.empty() ? "" : ", ") + name.substr(name.find(' ') + 1);
  }
  if (args.empty()) {
    std::string usage;
    // The last newline is cut off because UsageError adds its own after the message.
    for (const CommandDesc& desc : specs) usage += "\n" + HelpEntry(desc).substr(0, HelpEntry(desc).size() - 1);
    *exitCode = UsageError(group, "a command is required (" + names + ")" + usage);
    return nullptr;
  }
  // Only the first word counts here and lists the whole group, as "help play" does after
  // ResolveAliases. In "play item -h" the -h is left to ParseCommandArgs.
  if (args[0] == "-h" || args[0] == "--help") {
    for (const CommandDesc& desc : specs) std::fputs(HelpEntry(desc).c_str(), stdout);
    *exitCode = kExitOk;
    return nullptr;
  }
  const CommandDesc* desc = FindCommand(specs, group, args[0]);
  if (!desc) {
    std::vector<std::string> words;
    // Relies on every name in specs starting with the group's name and one blank; substr throws if
    // a name is shorter than that.
    for (const CommandDesc& d : specs) words.push_back(std::string(d.name).substr(group.size() + 1));
    const std::string near = Closest(args[0], words);
    *exitCode = UsageError(group, "unknown command \"" + args[0] + "\" (" +
                                      (near.empty() ? "" : "did you mean " + near + "? ") + "one of " + names + ")");
    return nullptr;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  return ParseCommandArgs(*desc, rest, parsed, exitCode) ? desc : nullptr;
}

bool ParseNumber(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) at = 1;
  // A digit must follow the prefix. A bare "0x" is taken as decimal and then fails at the x;
  // "-0x10" is read as -16.
  const bool hex = text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
  if (hex) at += 2;
  // Catches the empty text and a lone "-". *value is written only on success.
  if (at >= text.size()) return false;
  // Digits only: strtoull would take a sign, blanks and a second 0x.
  uint64_t magnitude = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int digit;
    if (std::isdigit(c)) digit = c - '0';
    else if (hex && std::isxdigit(c)) digit = std::tolower(c) - 'a' + 10;
    else return false;
    // The check below runs after every digit, so magnitude is at most 2^40 before this step and
    // stays under 2^45 after it. Neither this nor the signed conversion can overflow, however long
    // the text.
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (magnitude > (1ull << 40)) return false;  // far beyond every range used
  }
  const int64_t parsed = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseUInt32(const std::string& text, uint32_t* value) {
  // Read as 64 bits and checked before narrowing, so 4294967296 is refused and doesn't wrap to 0.
  int64_t parsed = 0;
  if (!ParseNumber(text, 0, kUInt32Max, &parsed)) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace vqctl
