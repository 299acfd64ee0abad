#pragma once

// What the helper does with one request, apart from the transport: it takes "run " and a command
// line, and runs it with its own rights only when the line is a plain program call (an allowed
// program and literal arguments). The line is parsed here and the program started directly, so no
// text a client hands over can become shell syntax.

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Norvale {
namespace Helper {

extern const char* const kRunPrefix;  // "run "
extern const char* const kOk;         // "ok"

// Splits a command line the way a POSIX shell splits a simple command, for the subset that
// expands nothing: blanks separate words; a word is made of plain characters, '...' (literal),
// "..." (with \\ \" \$ \` escapes) and \x (a literal x). Anything the shell would treat as syntax
// or expand (operators, redirections, $, `, globs, ~, #, braces, newlines) is refused with a reason.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error);

// Answer to one request text: "ok" when the command ran and exited with status 0; otherwise a
// short text that starts with "refused: " or "failed: ". `allowedPrograms` holds canonical paths;
// `run` starts argv (argv[0] the canonical program path) and returns its wait status, -1 when it
// could not be started.
std::string Answer(const std::string& request, const std::set<std::string>& allowedPrograms,
                   const std::function<int(const std::vector<std::string>&)>& run);

// The canonical path of an existing executable regular file, or "" (relative paths are refused).
std::string CanonicalProgram(const std::string& path);

// Starts argv[0] with argv, stdin from /dev/null and stdout on stderr, waits for it and returns its
// wait status (-1 when it could not be started).
int RunProgram(const std::vector<std::string>& argv);

} // namespace Helper
} // namespace Norvale
