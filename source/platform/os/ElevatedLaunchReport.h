#pragma once
// How the launcher in front of an elevated program ("tavrin-elevated-launcher") and the side that
// started it speak to each other.
//
// The launcher's standard input is the starter's line to it. Its first line is a token nobody else
// knows, which begins each of the launcher's report lines; it is never put on a command line, which
// any process may read. Stoppable, the launcher goes on reading that line: its close (or a signal to
// the launcher) ends the run, kLetGo says that nobody waits for the run any more.
// Its standard output carries the report and nothing else: the launcher moves it to a descriptor
// the program does not inherit, gives the program its standard error in its place, and cannot be
// looked into by the program (it makes itself undumpable). The report:
//   "<token> starting"            it starts the program now
//   "<token> cannot start <n>"    it could not (errno n) and ends with 127
// and its end once the program runs (the launcher closes it, or becomes the program).
// Its arguments: kStoppableOption or nothing, the program's absolute path and its arguments. With
// kStoppableOption it stays beside the program as the keeper of the run: everything the program
// starts, in sessions of its own too, is adopted by the launcher when its parent ends; the run ends
// once all of it has ended, and a stop ends all of it. So a program it runs elevated can still be
// stopped by the user who asked for it.
// Header only: the launcher links none of our libraries.

#include <cstdlib>
#include <string>
#include <string_view>

namespace QVR::OS::ElevatedLaunch
{
    constexpr const char* kStoppableOption = "--stoppable";
    // Written to a stoppable launcher's standard input: the run is no longer waited for, and the
    // line's close that follows no longer ends it.
    constexpr char kLetGo = 'L';
    // A token is at most this long, of letters and digits.
    constexpr size_t kLongestToken = 64;

    inline bool isToken(std::string_view iText)
    {
        if (iText.empty() || iText.size() > kLongestToken)
            return false;
        for (char c : iText)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                return false;
        return true;
    }

    inline std::string startingLine(std::string_view iToken) { return std::string(iToken) + " starting\n"; }

    inline std::string cannotStartLine(std::string_view iToken, int iError)
    {
        return std::string(iToken) + " cannot start " + std::to_string(iError) + "\n";
    }

    // Reads the launcher's lines out of the report stream; what else is written there (by pkexec
    // before it ran the launcher, say) is handed on as it was.
    class cReportScanner
    {
    public:
        explicit cReportScanner(std::string iToken) : fToken(std::move(iToken) + " ") {}

        // Takes bytes of the stream; what is not the launcher's goes to oHandOn.
        void add(const char* iBytes, size_t iCount, std::string& oHandOn)
        {
            for (size_t at = 0; at < iCount; ++at)
            {
                fLine += iBytes[at];
                if (iBytes[at] == '\n' || fLine.size() >= kLongestLine)
                    takeLine(oHandOn);
            }
        }
        // The end of the stream: a last line without its line break.
        void finish(std::string& oHandOn)
        {
            if (!fLine.empty())
                takeLine(oHandOn);
        }

        // The launcher said it starts the program and did not say it failed.
        bool started() const { return fStarting && fStartError == 0; }
        int startError() const { return fStartError; }

    private:
        static constexpr size_t kLongestLine = 4096;

        void takeLine(std::string& oHandOn)
        {
            std::string_view said(fLine);
            if (said.substr(0, fToken.size()) == fToken)
            {
                said.remove_prefix(fToken.size());
                if (said == "starting\n")
                    fStarting = true;
                else if (said.substr(0, 13) == "cannot start ")
                {
                    const int error = std::atoi(std::string(said.substr(13)).c_str());
                    fStartError = error > 0 ? error : 5;  // EIO when it gave no number
                }
                else
                    oHandOn += fLine;
            }
            else
                oHandOn += fLine;
            fLine.clear();
        }

        std::string fToken;
        std::string fLine;
        bool fStarting = false;
        int fStartError = 0;
    };
}
