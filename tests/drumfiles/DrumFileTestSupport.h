#pragma once
// Aids of the drum sampler tests: texts built from lines, and the error messages a parser's source
// can throw, for tables that must cover all of them.

#include "TavrinGlobalsTestBase.h"
#include "TestSupport.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace QVR::Test
{
    // Each line followed by LF.
    inline std::string lines(std::initializer_list<std::string> iLines)
    {
        std::string text;
        for (const std::string& line : iLines)
            text += line + "\n";
        return text;
    }

    // The string literals of a C++ source (adjacent ones joined, comments skipped) that begin with
    // one of the prefixes, each cut before its first printf conversion.
    inline std::vector<std::string> messageLiterals(const std::string& iSource,
                                                    std::initializer_list<const char*> iPrefixes)
    {
        std::vector<std::string> literals;
        bool joinNext = false;
        for (size_t i = 0; i < iSource.size(); ++i)
        {
            const char c = iSource[i];
            if (c == '/' && i + 1 < iSource.size() && iSource[i + 1] == '/')
            {
                i = iSource.find('\n', i);
                if (i == std::string::npos)
                    break;
                continue;
            }
            if (c == '\'')
            {
                i += iSource[i + 1] == '\\' ? 3 : 2;
                joinNext = false;
                continue;
            }
            if (c == '"')
            {
                std::string literal;
                for (++i; i < iSource.size() && iSource[i] != '"'; ++i)
                {
                    if (iSource[i] == '\\' && i + 1 < iSource.size())
                        ++i;
                    literal += iSource[i];
                }
                if (joinNext && !literals.empty())
                    literals.back() += literal;
                else
                    literals.push_back(literal);
                joinNext = true;
                continue;
            }
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                joinNext = false;
        }
        std::vector<std::string> messages;
        for (std::string literal : literals)
        {
            for (const char* prefix : iPrefixes)
                if (literal.rfind(prefix, 0) == 0)
                {
                    messages.push_back(literal.substr(0, literal.find('%')));
                    break;
                }
        }
        return messages;
    }
}
