#include "ClassicLocale.h"

#include <cstdlib>
#include <locale.h>

namespace QVR::OS
{
    double parseDoubleClassic(const char* iText, char** oEnd)
    {
        static const locale_t sClassic = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (sClassic == static_cast<locale_t>(nullptr))
            return std::strtod(iText, oEnd);
        return ::strtod_l(iText, oEnd, sClassic);
    }
}
