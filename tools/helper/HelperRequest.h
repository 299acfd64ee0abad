#pragma once

// How the helper reads the command line of a "run " request and starts a program: the line is
// parsed here and the program started directly, so no text a client hands over can become shell
// syntax.

#include <string>
#include <vector>

namespace Norvale {
namespace Helper {

// Splits a command line the way a POSIX shell splits a simple command, for the subset that
// expands nothing: blanks separate words; a word is made of plain characters, '...' (literal),
// "..." (with \\ \" \$ \` escapes) and \x (a literal x). Anything the shell would treat as syntax
// or expand (operators, redirections, $, `, globs, ~, #, braces, newlines) is refused with a reason.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words, std::string& error);

// The canonical path of an existing executable regular file, or "" (relative paths are refused).
std::string CanonicalProgram(const std::string& path);

// Starts argv[0] with argv, stdin from /dev/null and stdout on stderr, waits for it and returns its
// wait status (-1 when it could not be started).
int RunProgram(const std::vector<std::string>& argv);

} // namespace Helper
} // namespace Norvale
