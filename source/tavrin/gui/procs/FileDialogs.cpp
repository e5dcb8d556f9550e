/*
 * Opens a modal folder, open or save dialog and hands back the chosen path, unless a replacement
 * function has been installed. The replacement is shared state guarded by one mutex: the setter
 * exchanges it and each call takes a copy.
 */
#include "FileDialogs.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

namespace
{
    std::mutex sDialogMutex;
    QVR::GUI::tFileDialog sReplacement;

    std::string showToolkitDialog(const QVR::GUI::cFileDialogRequest& iRequest)
    {
        const juce::String start = juce::String::fromUTF8(iRequest.fStart.c_str());
        // A relative start has no meaning for the dialog (and the toolkit refuses to make a file of it).
        const juce::File startFile = juce::File::isAbsolutePath(start) ? juce::File(start) : juce::File();
        juce::FileChooser chooser(juce::String::fromUTF8(iRequest.fTitle.c_str()), startFile,
                                  juce::String::fromUTF8(iRequest.fPatterns.c_str()), true);
        bool chosen = false;
        if (iRequest.fFolder)
            chosen = chooser.browseForDirectory();
        else if (iRequest.fSave)
            chosen = chooser.browseForFileToSave(true);
        else
            chosen = chooser.browseForFileToOpen();
        return chosen ? chooser.getResult().getFullPathName().toStdString() : std::string();
    }
}

namespace QVR::GUI
{
    std::string showFileDialog(const cFileDialogRequest& iRequest)
    {
        tFileDialog replacement;
        {
            // The lock covers the copy only. Held across the call, it would block the setter while
            // a dialog is open, and a replacement that calls the setter would deadlock, as
            // std::mutex is not recursive.
            std::lock_guard<std::mutex> hold(sDialogMutex);
            replacement = sReplacement;
        }
        return replacement ? replacement(iRequest) : showToolkitDialog(iRequest);
    }

    tFileDialog setFileDialogForTesting(tFileDialog iDialog)
    {
        std::lock_guard<std::mutex> hold(sDialogMutex);
        // After the swap the parameter holds the previous replacement, which is what gets
        // returned.
        std::swap(sReplacement, iDialog);
        return iDialog;
    }
}
