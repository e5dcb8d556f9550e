#pragma once
// The modal folder and file dialogs the scripts open. Tests replace the dialog, since nobody can
// answer a real one there.

#include <functional>
#include <string>

namespace QVR::GUI
{
    struct cFileDialogRequest
    {
        bool fFolder = false;     // choose a folder, else a file
        bool fSave = false;       // a file to save (asks before overwriting an existing one)
        std::string fTitle;
        std::string fStart;       // folder or file to start in; empty: the toolkit's choice
        std::string fPatterns;    // the toolkit's wildcard patterns separated by ";"
    };

    // The full path chosen, or "" when the dialog was cancelled.
    typedef std::function<std::string(const cFileDialogRequest&)> tFileDialog;

    // Runs on the message thread and waits until the user closes the dialog.
    std::string showFileDialog(const cFileDialogRequest& iRequest);

    // An empty function restores the toolkit's dialog. Returns the previous replacement.
    tFileDialog setFileDialogForTesting(tFileDialog iDialog);
}
