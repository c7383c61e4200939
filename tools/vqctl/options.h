// vqctl's command lines. Every command declares its positional values and its
// --options in a small table (CommandDesc); one parser reads them, checks each
// value against what the service accepts, and one function reports a usage
// error, always in the same words:
//
//   vqctl play item: --fill takes a number from 0 to 255, not "300"
//   usage: vqctl play item [--tag N] [--image-bytes N] [--fill BYTE]
//
// A number is decimal or 0x-prefixed hex. No value is taken on trust: a size
// has a bound, so nothing that a command line asks for can make vqctl
// allocate without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"

namespace vqctl {

// Exit codes of vqctl.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;     // the service answered, but not as asked; a file that cannot be read
constexpr int kExitUsage = 2;      // unknown command, bad argument, a request that cannot be built
constexpr int kExitNoService = 3;  // no service to talk to, or it did not answer

enum class ValueKind {
  kSwitch,  // an option without a value (--no-reply)
  kNumber,  // an integer from min to max (unsigned, or signed when min < 0)
  kFloat,   // a finite 32-bit floating-point number
  kText,    // any text of at most max bytes
  kHex,     // hex bytes, with or without spaces, at most max bytes
  kSign,    // two unsigned 32-bit numbers "first,second"
  kChoice,  // one of the words in meta, separated by '|'
};

struct OptionDesc {
  const char* name;  // "--tag" for an option, "LEVEL" for a positional value
  ValueKind kind;
  const char* meta;  // the value as the usage writes it ("N", "F,S", "1|0|empty")
  int64_t min = 0;
  int64_t max = 0xFFFFFFFF;
  bool required = false;    // options only; positionals are required unless optional
  bool repeatable = false;  // an option given many times, or the last positional
  bool optional = false;    // a positional that may be left out
};

// Options that commands share, beyond their own; a command names the ones it
// takes (every one unless it says otherwise).
enum SharedOptions : unsigned {
  kTimeoutOption = 1,   // --timeout MS: how long to wait for the link
  kCodePageOption = 2,  // --code-page N: the code page of payload texts
  kJsonOption = 4,      // --json: one JSON object per line
  kEveryShared = 7,
};

struct CommandDesc {
  const char* name;     // the words after "vqctl" ("alive", "play item")
  const char* summary;  // what it does, for --help
  std::vector<OptionDesc> positionals;
  std::vector<OptionDesc> options;
  unsigned shared = kEveryShared;  // SharedOptions
};

// What the shared options chose for this run; ParseCommandArgs sets it.
struct Settings {
  uint32_t linkWaitMs = 3000;  // --timeout
  uint32_t codePage = 0;       // --code-page; 0: the system's ANSI code page
  bool json = false;           // --json
  // Where the service was looked for ("the call-center folder F, pipe P"),
  // said with every failure to reach it; empty before a link is tried.
  std::string target;
  // The link could not be opened and the reason was said: the calls that
  // then fail as not open say nothing more.
  bool linkFailureSaid = false;
};
Settings& TheSettings();

// Where the decoder of payload texts comes from (main hands in the system's
// conversion); the maker returns null for a code page it cannot convert.
using TextDecoderMaker = std::unique_ptr<vq::protocol::TextDecoder> (*)(uint32_t codePage);
void SetTextDecoderMaker(TextDecoderMaker maker);
// The decoder for the code page chosen; ASCII alone without a maker.
const vq::protocol::TextDecoder& PayloadText();

// The aliases of the first words: "-V" is "--version", "help CMD WORDS..."
// is "CMD WORDS... -h".
void ResolveAliases(std::string* command, std::vector<std::string>* args);

// The candidate closest to a mistyped word, or "" when none is near.
std::string Closest(const std::string& word, const std::vector<std::string>& candidates);

// Limits shared by the commands.
constexpr int64_t kUInt32Max = 0xFFFFFFFF;
constexpr int64_t kInt32Min = -2147483647 - 1;
constexpr int64_t kInt32Max = 2147483647;
// The longest payload the call-center library carries in one frame.
constexpr int64_t kMaxPayloadBytes = vq::protocol::kMaxPayloadBytes;

// One value as given and as read.
struct Value {
  const OptionDesc* desc = nullptr;
  std::string text;                // as given on the command line
  int64_t number = 0;              // kNumber; kChoice: the index of the word
  float real = 0;                  // kFloat
  std::vector<uint8_t> bytes;      // kHex
  uint32_t first = 0, second = 0;  // kSign
};

class ParsedArgs {
 public:
  // The last value given for a name, or null.
  const Value* Find(const std::string& name) const;
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
  int64_t Number(const std::string& name, int64_t fallback) const;
  std::string Text(const std::string& name, const std::string& fallback = "") const;
  // Every value in command-line order (for fields sent in the order given).
  const std::vector<Value>& Values() const { return values_; }
  void Add(Value value) { values_.push_back(std::move(value)); }

 private:
  std::vector<Value> values_;
};

enum class ParseOutcome { kOk, kHelp, kError };

// Reads args against desc: "--opt value" or "--opt=value"; after "--"
// every word is a positional value. kHelp for -h or --help before "--";
// kError with the reason in *error (an unknown option with the nearest
// known one).
ParseOutcome ParseArgs(const CommandDesc& desc, const std::vector<std::string>& args, ParsedArgs* parsed,
                       std::string* error);

// "play item [--tag N] [--image-bytes N] [--fill BYTE]", then the shared
// options it takes unless withShared is false (the --help listing names
// those once, at its top).
std::string UsageLine(const CommandDesc& desc, bool withShared = true);
// The usage line padded to a column, then the summary: one entry of --help.
std::string HelpEntry(const CommandDesc& desc);

// Prints "vqctl COMMAND: MESSAGE", the usage line, and where to find more,
// on stderr; returns the exit code of a usage error.
int UsageError(const CommandDesc& desc, const std::string& message);
// The same for a command word that names no command (desc unknown).
int UsageError(const std::string& command, const std::string& message);

// The command of a group named by args[0] (within specs), or null.
const CommandDesc* FindCommand(const std::vector<CommandDesc>& specs, const std::string& prefix,
                               const std::string& word);

// ParseArgs, then for -h the command's usage on stdout, for an error the
// usage error. True when the command should run; else *exitCode is set.
bool ParseCommandArgs(const CommandDesc& desc, const std::vector<std::string>& args, ParsedArgs* parsed,
                      int* exitCode);
// For a group ("play"): the command named by args[0] among specs, with the
// words after it parsed; null with *exitCode set when it should not run.
const CommandDesc* ParseGroupCommand(const std::vector<CommandDesc>& specs, const std::string& group,
                                     const std::vector<std::string>& args, ParsedArgs* parsed, int* exitCode);

// Parsers of single values, shared with other input (send's hex payload).
// A decimal or 0x-prefixed integer within [min, max].
bool ParseNumber(const std::string& text, int64_t min, int64_t max, int64_t* value);
bool ParseUInt32(const std::string& text, uint32_t* value);

}  // namespace vqctl
