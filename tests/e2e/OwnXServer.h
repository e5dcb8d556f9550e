#pragma once
// A virtual X server of the test's own, beside the display the tests run on: one without GLX (as
// many remote desktops and forwarded connections are), or one that takes only clients with its
// cookie. The server picks a free display number itself (-displayfd), so tests never race for
// one; it ends with the object.

#include "../TestSupport.h"
#include "../services/ServicesTestSupport.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace QVR::Test
{
    class cOwnXServer
    {
    public:
        enum eKind
        {
            eKind_WithoutGLX,
            // Takes only clients that show a cookie, which no client of the test has.
            eKind_RefusingStrangers,
        };

        // Starts the server with its files in iFolder; isUp tells whether it came up (else log()).
        cOwnXServer(const std::string& iFolder, eKind iKind) : fFolder(iFolder)
        {
            std::filesystem::create_directories(fFolder);
            std::string options = "-nolisten tcp -screen 0 1280x1024x24 -noreset";
            if (iKind == eKind_WithoutGLX)
                options += " -extension GLX";
            else
            {
                // A cookie the server reads and no client is given.
                const std::string auth = fFolder + "/server-auth";
                if (std::system(("touch '" + auth + "' && xauth -q -f '" + auth + "' add :0 . \"$(mcookie)\"").c_str()) !=
                    0)
                    return;
                options += " -auth '" + auth + "'";
            }
            // The shell's process id is the server's once it execs it.
            const std::string command = "echo $$ > '" + fFolder + "/pid'; exec Xvfb -displayfd 3 " + options + " 3>'" +
                                        fFolder + "/display' 2>'" + fFolder + "/server.log'";
            if (!fServer.start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0))
                return;
            std::string number;
            waitFor([&] {
                number = readIfThere(fFolder + "/display");
                return number.find('\n') != std::string::npos || !fServer.isRunning();
            }, 30);
            if (number.find('\n') != std::string::npos)
                fName = ":" + number.substr(0, number.find('\n'));
        }

        // Ended as a session ends it, so that it removes its socket and lock file from /tmp.
        ~cOwnXServer()
        {
            const std::string pid = readIfThere(fFolder + "/pid");
            if (fServer.isRunning() && !pid.empty())
                ::kill(std::stoi(pid), SIGTERM);
            if (!fServer.waitForProcessToFinish(30000))
                fServer.kill();
        }

        bool isUp() const { return !fName.empty(); }
        // The display name (":N").
        const std::string& name() const { return fName; }
        std::string log() const { return readIfThere(fFolder + "/server.log"); }

    private:
        static std::string readIfThere(const std::string& iPath)
        {
            return std::filesystem::exists(iPath) ? readWholeFile(iPath) : std::string();
        }

        std::string fFolder;
        std::string fName;
        juce::ChildProcess fServer;
    };
}
