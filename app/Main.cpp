// Program entry: records the arguments as given (JUCE's own command-line text would quote them) and
// hands JUCE the application's factory.

#include "TavrinStandalone.h"
#include "tavrin/audioengine/DrumSampleEngine.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/TavrinGlobals.h"

namespace
{
    juce::JUCEApplicationBase* createTavrinStandalone() { return new cTavrinStandalone(); }
}

int main(int argc, char* argv[])
{
    setProcessArguments(std::vector<std::string>(argv + 1, argv + argc));
    setTavrinGlobalsFactory(&createTavrinGlobals);
    // Before any script can ask the services object to scan sample content.
    installDrumSampleEngineFactories();
    juce::JUCEApplicationBase::createInstance = &createTavrinStandalone;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
