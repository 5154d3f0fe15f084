// The command as the shell reads it, for the deny patterns of the command
// guard (normalizeCommandForGuard in exec_guard.h).
#include "tools/exec_guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.h"

namespace velmor::tools {

namespace {

struct ShellToken {
  bool op = false;
  std::string text;
};

// Operators, longest first; "|&" reads as "|" and a line break as ";".
constexpr std::array<std::string_view, 21> kShellOperators = {
    "<<-", "<<<", "&>>", "&&", "||", "|&", ";;", "<<", ">>", "<&", ">&",
    "<>",  ">|",  "&>",  "|",  "&",  ";",  "(",  ")",  "<",  ">"};

bool isRedirection(std::string_view op) {
  return op.find('<') != std::string_view::npos || op.find('>') != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a $'...' word from just after its opening quote; the index
// after its closing quote.
size_t ansiCQuoted(std::string_view s, size_t i, std::string& out) {
  while (i < s.size() && s[i] != '\'') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int value = 0, digits = 0;
        while (digits < 2 && i < s.size() && hexValue(s[i]) >= 0) {
          value = value * 16 + hexValue(s[i++]);
          ++digits;
        }
        if (digits == 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(value);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', digits = 1;
          while (digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
            value = value * 8 + (s[i++] - '0');
            ++digits;
          }
          out += static_cast<char>(value & 0xff);
        } else {
          out += e;  // \\ \' \" \? and anything else as itself
        }
    }
  }
  return i < s.size() ? i + 1 : i;
}

// Words with their quotes and escapes removed, and operators, as a POSIX
// shell splits a command line (no expansions: those are refused on the
// raw text). An unterminated quote runs to the end.
std::vector<ShellToken> splitShellWords(std::string_view s) {
  std::vector<ShellToken> out;
  std::string word;
  bool in_word = false;
  bool quoted = false;  // the word has quoted or escaped parts
  auto flush = [&] {
    if (in_word) out.push_back({false, std::move(word)});
    word.clear();
    in_word = false;
    quoted = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      flush();
      ++i;
      continue;
    }
    if (c == '\n') {
      flush();
      out.push_back({true, ";"});
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] != '\n') {
        word += s[i + 1];
        in_word = true;
        quoted = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) end = s.size();
      word.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      quoted = true;
      i = end + 1;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
      i = ansiCQuoted(s, i + 2, word);
      in_word = true;
      quoted = true;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[i + 1] != '\n') word += s[i + 1];
          i += 2;
          continue;
        }
        word += s[i++];
      }
      ++i;
      in_word = true;
      quoted = true;
      continue;
    }
    std::string_view rest = s.substr(i);
    auto op = std::find_if(kShellOperators.begin(), kShellOperators.end(),
                           [&](std::string_view o) { return rest.starts_with(o); });
    if (op != kShellOperators.end()) {
      std::string text = *op == "|&" ? std::string("|") : std::string(*op);
      // A descriptor number glued to a redirection belongs to it ("2>").
      if (isRedirection(text) && in_word && !quoted &&
          word.find_first_not_of("0123456789") == std::string::npos) {
        text = word + text;
        word.clear();
        in_word = false;
      }
      flush();
      out.push_back({true, std::move(text)});
      i += op->size();
      continue;
    }
    word += c;
    in_word = true;
    ++i;
  }
  flush();
  return out;
}

// A program named by path or with ".exe" is named by its name alone.
std::string programName(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  if (word.ends_with(".exe")) word.remove_suffix(4);
  return std::string(word);
}

bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return c == '_' || std::isalnum(static_cast<unsigned char>(c));
  });
}

// The long option a GNU-style spelling names: itself or the one option it
// is an unambiguous abbreviation of; empty when none.
std::string_view longOption(std::string_view given, std::span<const std::string_view> known) {
  std::string_view name = given.substr(0, given.find('='));
  std::string_view found;
  for (std::string_view option : known) {
    if (option == name) return option;
    if (!name.empty() && option.starts_with(name)) {
      if (!found.empty()) return {};
      found = option;
    }
  }
  return found;
}

constexpr std::array<std::string_view, 10> kRmLongOptions = {
    "force", "interactive", "one-file-system", "no-preserve-root", "preserve-root",
    "recursive", "dir", "verbose", "help", "version"};

// rm: the recursive and force options, however spelled and wherever they
// stand (GNU rm takes options after operands too), gathered first as "-rf".
std::vector<std::string> rmArguments(const std::vector<std::string>& args) {
  bool recursive = false, force = false, ended = false;
  std::vector<std::string> options, operands;
  for (const auto& a : args) {
    if (ended || a == "-" || !a.starts_with('-')) {
      operands.push_back(a);
    } else if (a == "--") {
      ended = true;
      operands.push_back(a);
    } else if (a.starts_with("--")) {
      std::string_view option = longOption(std::string_view(a).substr(2), kRmLongOptions);
      if (option == "recursive") {
        recursive = true;
      } else if (option == "force") {
        force = true;
      } else {
        options.push_back(a);
      }
    } else {
      std::string others;
      for (char c : std::string_view(a).substr(1)) {
        if (c == 'r') {
          recursive = true;
        } else if (c == 'f') {
          force = true;
        } else {
          others += c;
        }
      }
      if (!others.empty()) options.push_back("-" + others);
    }
  }
  std::vector<std::string> out;
  if (recursive || force) out.push_back(std::string("-") + (recursive ? "r" : "") + (force ? "f" : ""));
  out.insert(out.end(), options.begin(), options.end());
  out.insert(out.end(), operands.begin(), operands.end());
  return out;
}

constexpr std::array<std::string_view, 12> kNpmInstallNames = {
    "i", "in", "ins", "inst", "insta", "instal", "install", "isnt", "isnta", "isntal", "isntall",
    "add"};

// npm: a global install, however spelled, as "install -g".
std::vector<std::string> npmArguments(const std::vector<std::string>& args) {
  bool global = false;
  std::string command;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-g" || a == "--global" || a == "--global=true" || a == "--location=global") {
      global = true;
    } else if (a == "--location" && i + 1 < args.size() && args[i + 1] == "global") {
      global = true;
      ++i;
    } else if (command.empty() && !a.starts_with('-')) {
      command = a;
    } else {
      rest.push_back(a);
    }
  }
  std::vector<std::string> out;
  if (!command.empty()) {
    bool install = std::find(kNpmInstallNames.begin(), kNpmInstallNames.end(), command) !=
                   kNpmInstallNames.end();
    out.push_back(install ? "install" : command);
  }
  if (global) out.push_back("-g");
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

constexpr std::array<std::string_view, 7> kChmodLongOptions = {
    "recursive", "verbose", "changes", "silent", "quiet", "reference", "no-preserve-root"};

// chmod: the mode first, the options (long ones as short) after it.
std::vector<std::string> chmodArguments(const std::vector<std::string>& args) {
  std::string mode;
  std::vector<std::string> options, rest;
  for (const auto& a : args) {
    if (mode.empty() && a.starts_with("--")) {
      std::string_view option = longOption(std::string_view(a).substr(2), kChmodLongOptions);
      if (option == "recursive") {
        options.push_back("-r");
      } else if (option == "verbose") {
        options.push_back("-v");
      } else if (option == "changes") {
        options.push_back("-c");
      } else if (option == "silent" || option == "quiet") {
        options.push_back("-f");
      } else {
        options.push_back(a);
      }
    } else if (mode.empty() && a.size() > 1 && a.starts_with('-') &&
               a.find_first_not_of("-rvcf") == std::string::npos) {
      options.push_back(a);
    } else if (mode.empty()) {
      mode = a;
    } else {
      rest.push_back(a);
    }
  }
  std::vector<std::string> out;
  if (!mode.empty()) out.push_back(mode);
  out.insert(out.end(), options.begin(), options.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// PowerShell takes any abbreviation of a parameter, after "-", "--" or "/":
// those of -EncodedCommand (and -EncodedArguments) read "-enc".
std::vector<std::string> powershellArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string_view name(a);
    if (!name.starts_with('-') && !name.starts_with('/')) {
      out.push_back(a);
      continue;
    }
    while (name.starts_with('-') || name.starts_with('/')) name.remove_prefix(1);
    name = name.substr(0, name.find(':'));
    const bool encoded = !name.empty() && (name == "ec" || std::string_view("encodedcommand").starts_with(name) ||
                                           std::string_view("encodedarguments").starts_with(name));
    out.push_back(encoded ? "-enc" : a);
  }
  return out;
}

// Words before the program: wrappers that run the program after them, and
// the shell's reserved words that open a command.
constexpr std::array<std::string_view, 16> kWrappers = {
    "env",  "command", "builtin", "exec", "nohup", "time", "{",     "}",
    "!",    "if",      "then",    "else", "elif",  "do",   "while", "until"};
constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash"};
constexpr int kMaxShellDepth = 4;

std::string normalizeShellText(std::string_view text, int depth);

// One simple command: assignments and wrappers before the program dropped,
// the program by its name, its arguments spelled as the patterns expect,
// redirections after them.
void appendSimpleCommand(const std::vector<ShellToken>& tokens, std::string& out, int depth) {
  std::vector<std::string> words, redirections;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].op) {
      redirections.push_back(tokens[i].text);
      if (i + 1 < tokens.size() && !tokens[i + 1].op) redirections.push_back(tokens[++i].text);
    } else {
      words.push_back(tokens[i].text);
    }
  }
  size_t at = 0;
  while (at < words.size() && isAssignment(words[at])) ++at;
  while (at < words.size()) {
    std::string name = programName(words[at]);
    if (std::find(kWrappers.begin(), kWrappers.end(), name) == kWrappers.end()) break;
    ++at;
    while (at < words.size() && (words[at].starts_with('-') || isAssignment(words[at]))) {
      // The options of env and exec that take a value.
      const bool valued = (name == "env" && (words[at] == "-u" || words[at] == "-c")) ||
                          (name == "exec" && words[at] == "-a");
      at += valued ? 2 : 1;
    }
  }
  std::vector<std::string> parts;
  if (at < words.size()) {
    std::string program = programName(words[at]);
    std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    if (program == "rm") {
      args = rmArguments(args);
    } else if (program == "npm") {
      args = npmArguments(args);
    } else if (program == "chmod") {
      args = chmodArguments(args);
    } else if (program == "powershell" || program == "pwsh") {
      args = powershellArguments(args);
    } else if (depth < kMaxShellDepth &&
               std::find(kShells.begin(), kShells.end(), program) != kShells.end()) {
      // The command text of "sh -c TEXT" is read the same way.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i].starts_with('-') && !args[i].starts_with("--") &&
            args[i].find('c') != std::string::npos) {
          args[i + 1] = normalizeShellText(args[i + 1], depth + 1);
          break;
        }
      }
    }
    parts.push_back(std::move(program));
    parts.insert(parts.end(), args.begin(), args.end());
  }
  parts.insert(parts.end(), redirections.begin(), redirections.end());
  for (auto& p : parts) {
    if (!out.empty() && out.back() != ' ') out += ' ';
    out += p;
  }
}

std::string normalizeShellText(std::string_view text, int depth) {
  std::vector<ShellToken> tokens = splitShellWords(text);
  std::string out;
  std::vector<ShellToken> command;
  auto flush_command = [&] {
    appendSimpleCommand(command, out, depth);
    command.clear();
  };
  for (auto& t : tokens) {
    if (t.op && !isRedirection(t.text)) {
      flush_command();
      if (!out.empty() && out.back() != ' ') out += ' ';
      out += t.text;
      continue;
    }
    command.push_back(std::move(t));
  }
  flush_command();
  return core::AsciiLower(out);
}

}  // namespace

std::string normalizeCommandForGuard(std::string_view command) {
  return normalizeShellText(command, 0);
}

}  // namespace velmor::tools
