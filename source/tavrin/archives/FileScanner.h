#pragma once
// A scan action that lists the files it receives: folder prefix and name, or the name alone.

#include "ScanForResources.h"

class cFileScanner : public iScanForResourcesAction
{
public:
    cFileScanner(std::vector<std::string>& oList, bool iFlat) : fList(&oList), fFlat(iFlat) {}

    // Sub-catalog results (empty names) are skipped.
    void onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                         const cResourceRef& iRef) override
    {
        if (iFileName.empty())
            return;
        fList->push_back(fFlat ? iFileName : iFolderPrefix + iFileName);
    }

private:
    std::vector<std::string>* fList;
    bool fFlat;
};
