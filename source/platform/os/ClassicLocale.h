#pragma once
// Number parsing that ignores the process locale (a library may switch it to one with a decimal comma).

namespace QVR::OS
{
    // strtod in the "C" locale.
    double parseDoubleClassic(const char* iText, char** oEnd);
}
