#pragma once
// The extractions of this user that have begun and not ended, noted in a folder of the user's
// configuration, one file per extraction naming its destination and locked while it runs. A
// note nobody holds is that of an extraction that was killed: the first use of a domain in a
// process undoes the extractions of that kind into it, so that nothing runs what such an
// extraction left half done.

#include "platform/os/FileSystem.h"

#include <boost/filesystem/path.hpp>

#include <string>

class cPendingExtraction
{
public:
    cPendingExtraction() = default;
    // The note goes once the destination holds no journal any more.
    ~cPendingExtraction();
    cPendingExtraction(const cPendingExtraction&) = delete;
    cPendingExtraction& operator=(const cPendingExtraction&) = delete;

    // Notes the extraction into iDestination (a full path without "." or ".." elements). Best
    // effort: without the note, the next extraction there still undoes a killed one.
    void begin(const boost::filesystem::path& iDestination);

    // Undoes (or completes) the killed extractions into iFolder or below it. Never throws; what
    // cannot be recovered is logged as an ERROR and stays noted.
    static void recoverWithin(const boost::filesystem::path& iFolder);

    // The folder of the notes (empty when the configuration folder is unknown).
    static boost::filesystem::path notesFolder();

private:
    boost::filesystem::path fDestination;
    std::string fNote;
    QVR::OS::cFileHandle fHeld;
};
