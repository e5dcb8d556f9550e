#include "CommandLine.h"

std::vector<std::wstring> splitCommandLine(const std::wstring& iArguments)
{
    std::vector<std::wstring> arguments;
    std::wstring current;
    bool inArgument = false;
    bool quoted = false;
    const size_t length = iArguments.size();
    for (size_t i = 0; i < length;)
    {
        wchar_t c = iArguments[i];
        if (!quoted && (c == L' ' || c == L'\t'))
        {
            if (inArgument)
                arguments.push_back(current);
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        inArgument = true;
        if (c == L'\\')
        {
            size_t count = 0;
            while (i < length && iArguments[i] == L'\\')
            {
                ++count;
                ++i;
            }
            if (i < length && iArguments[i] == L'"')
            {
                current.append(count / 2, L'\\');
                if (count % 2 == 1)
                {
                    current.push_back(L'"');
                    ++i;
                }
            }
            else
                current.append(count, L'\\');
            continue;
        }
        if (c == L'"')
        {
            if (quoted && i + 1 < length && iArguments[i + 1] == L'"')
            {
                current.push_back(L'"');
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}
