#pragma once
// Argument texts arrive as one string, written for the original design's command lines. They are
// split into an argument vector by that system's rules, so "/SILENT" and quoted paths keep working:
// - blanks and tabs outside double quotes separate arguments;
// - a double quote toggles quoting; inside quotes, two double quotes give one literal quote;
// - 2n backslashes before a double quote give n backslashes (the quote then toggles);
//   2n+1 backslashes before one give n backslashes and a literal quote;
// - backslashes before anything else are literal.
// ("a b" c) gives the two arguments "a b" and "c"; an empty pair of quotes gives an empty argument.

#include <string>
#include <vector>

std::vector<std::wstring> splitCommandLine(const std::wstring& iArguments);
