#include "UtcTimeText.h"

#include <cstdint>
#include <cstdio>

// Civil-date arithmetic on the proleptic Gregorian calendar, so no time-zone or locale state of
// the C library takes part.
namespace
{
    int64_t daysFromCivil(int64_t iYear, unsigned iMonth, unsigned iDay)
    {
        iYear -= iMonth <= 2;
        const int64_t era = (iYear >= 0 ? iYear : iYear - 399) / 400;
        const unsigned yearOfEra = static_cast<unsigned>(iYear - era * 400);
        const unsigned dayOfYear = (153 * (iMonth > 2 ? iMonth - 3 : iMonth + 9) + 2) / 5 + iDay - 1;
        const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
    }

    void civilFromDays(int64_t iDays, int64_t& oYear, unsigned& oMonth, unsigned& oDay)
    {
        iDays += 719468;
        const int64_t era = (iDays >= 0 ? iDays : iDays - 146096) / 146097;
        const unsigned dayOfEra = static_cast<unsigned>(iDays - era * 146097);
        const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
        oDay = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
        oMonth = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
        oYear = static_cast<int64_t>(yearOfEra) + era * 400 + (oMonth <= 2);
    }

    int64_t floorDiv(int64_t iValue, int64_t iDivisor)
    {
        return iValue / iDivisor - ((iValue % iDivisor != 0) && ((iValue < 0) != (iDivisor < 0)));
    }
}

std::string UtcTimeText::format(std::chrono::system_clock::time_point iTime)
{
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(iTime.time_since_epoch()).count();
    const int64_t days = floorDiv(seconds, 86400);
    const int64_t secondOfDay = seconds - days * 86400;
    int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof(text), "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(year), month, day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    return text;
}

// Every field must be there, each a number of 1 to 4 digits, in range; text after the seconds is
// ignored, as the usual time scanners do.
bool UtcTimeText::parse(const std::string& iText, std::chrono::system_clock::time_point& oTime)
{
    const char* const separators = "-- ::";
    int fields[6];
    size_t at = 0;
    for (int field = 0; field < 6; ++field)
    {
        if (field > 0)
        {
            if (at >= iText.size() || iText[at] != separators[field - 1])
                return false;
            ++at;
        }
        const size_t start = at;
        int value = 0;
        while (at < iText.size() && at - start < 4 && iText[at] >= '0' && iText[at] <= '9')
            value = value * 10 + (iText[at++] - '0');
        if (at == start)
            return false;
        fields[field] = value;
    }
    const int year = fields[0], month = fields[1], day = fields[2];
    if (month < 1 || month > 12 || day < 1 || fields[3] > 23 || fields[4] > 59 || fields[5] > 59)
        return false;
    static const int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0))
        return false;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t seconds = days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5];
    oTime = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    return true;
}
