#pragma once
#include <string>

namespace QVR::OS
{
    // Creates the folder and every missing parent; 0 on success (or when it exists), else the errno value.
    int createFolders(const std::string& iUtf8Path);
}
