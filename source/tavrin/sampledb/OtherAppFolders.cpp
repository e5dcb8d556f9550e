/*
 * Looks below the home folder for the settings of two other applications and extracts the sample
 * folders they name. Both searches start from homeFolder, return early when it is empty, and turn
 * backslashes into slashes just before a folder is stored. The first reads one XML attribute and
 * requires the folder to exist; the second walks a directory tree and reads a JSON member from
 * each matching file without that check. Exceptions inside the searches' try blocks end in a log
 * line.
 */
#include "OtherAppFolders.h"

#include "platform/common/LogUtils.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>

namespace fs = boost::filesystem;

namespace
{
    // The result may point into the exception, so it has to be used while iError is alive.
    const char* describe(const std::exception& iError)
    {
        const char* text = iError.what();
        return text != nullptr && text[0] != '\0' ? text : "Unknown exception";
    }

    std::string withForwardSlashes(std::string iText)
    {
        std::replace(iText.begin(), iText.end(), '\\', '/');
        return iText;
    }

    bool isWindowsFolderText(const std::string& iText)
    {
        // The size test comes first so that the three characters exist. "C:" and "C:loops" fail,
        // since a separator must follow the colon. The cast keeps bytes above 127 valid for
        // isalpha.
        const bool drive = iText.size() >= 3 && std::isalpha(static_cast<unsigned char>(iText[0])) &&
                           iText[1] == ':' && (iText[2] == '\\' || iText[2] == '/');
        // compare limits itself to the characters present, so texts shorter than two simply do not
        // match.
        return drive || iText.compare(0, 2, "\\\\") == 0;
    }

    // Windows folders do not exist on this system; they are never looked up relative to the
    // working folder.
    bool folderExists(const std::string& iText)
    {
        if (isWindowsFolderText(iText))
            return false;
        return fs::exists(fs::path(iText));
    }
}

namespace QVR::SampleFolders
{
    std::string homeFolder()
    {
        std::string home = QVR::OS::environmentValue("USERPROFILE");
        if (home.empty())
            home = QVR::OS::environmentValue("HOME");
        return home;
    }

    bool isAbsoluteFolderText(const std::string& iText)
    {
        return isWindowsFolderText(iText) || (!iText.empty() && iText[0] == '/');
    }

    void readWholeFile(const std::string& iPath, std::string& oText)
    {
        std::ifstream stream;
        // Set before open, so that a failure to open throws as well as a failed read.
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        stream.open(iPath, std::ios::in | std::ios::binary);
        const uintmax_t size = fs::file_size(fs::path(iPath));
        if (size > static_cast<uintmax_t>(std::numeric_limits<int64_t>::max()))
            throw std::length_error("File size exceeds max read size");
        oText.resize(static_cast<size_t>(size));
        // An empty file is finished after the resize. If the file has become shorter since its
        // size was taken, the read sets failbit and therefore throws.
        if (size > 0)
            stream.read(&oText[0], static_cast<std::streamsize>(size));
    }

    std::vector<std::string> findRiffvaultFolders()
    {
        std::vector<std::string> folders;
        const std::string home = homeFolder();
        if (home.empty())
            return folders;
        const fs::path options = fs::path(home) / "AppData" / "Roaming" / "Riffvault" / "app_options.xml";
        try
        {
            // A missing file gives a status rather than an exception, so an application that is
            // not installed ends here without a log line.
            const fs::file_status status = fs::status(options);
            if (!fs::exists(status) || !fs::is_regular_file(status))
                return folders;
            boost::property_tree::ptree document;
            boost::property_tree::read_xml(options.string(), document);
            // The property tree keeps XML attributes under "<xmlattr>". A missing element or
            // attribute throws ptree_bad_path, which the std::runtime_error handler catches.
            std::string location =
                document.get_child("state").get_child("<xmlattr>.libraryLocation").get_value<std::string>();
            // The absolute test precedes the lookup, so a relative text is never resolved against
            // the working folder.
            if (location.empty() || !isAbsoluteFolderText(location) || !folderExists(location))
                return folders;
            location = withForwardSlashes(location);
            LOG_INFO("findRiffvaultFolders found folder %s", location.c_str());
            folders.push_back(location);
        }
        catch (const boost::property_tree::xml_parser_error& error)
        {
            // xml_parser_error derives from std::runtime_error, so this handler must stay ahead of
            // the next one to be reached.
            LOG_INFO("findRiffvaultFolders std::xml_parser_error with description: %s", describe(error));
            folders.clear();
        }
        catch (const std::runtime_error& error)
        {
            LOG_INFO("findRiffvaultFolders std::runtime_error with description: %s", describe(error));
            folders.clear();
        }
        catch (const std::exception& error)
        {
            LOG_INFO("findRiffvaultFolders unknown error: %s", describe(error));
            folders.clear();
        }
        return folders;
    }

    std::vector<std::string> findSpliceFolders()
    {
        std::vector<std::string> folders;
        const std::string home = homeFolder();
        if (home.empty())
            return folders;
        const fs::path base = fs::path(home) / "AppData" / "Local" / "SpliceSettings" / "users";
        try
        {
            const fs::file_status status = fs::status(base);
            if (!fs::exists(status) || !fs::is_directory(status))
                return folders;
            // Symbolic links to folders are not followed.
            for (fs::recursive_directory_iterator entry(base), end; entry != end; ++entry)
            {
                // status() follows links, so a link to a folder counts as a folder here and is
                // passed over too.
                if (fs::is_directory(entry->status()) || entry->path().filename() != "settings.json")
                    continue;
                std::string text;
                readWholeFile(entry->path().string(), text);
                // Malformed JSON throws out of the loop: the walk ends, and the folders found so
                // far are still returned. Valid JSON of an unexpected shape only skips its own
                // file.
                const nlohmann::json document = nlohmann::json::parse(text);
                if (!document.is_object())
                    continue;
                const auto member = document.find("splice_folder");
                if (member == document.end() || !member->is_string())
                    continue;
                const std::string& folder = member->get_ref<const std::string&>();
                if (folder.empty() || !isAbsoluteFolderText(folder))
                    continue;
                LOG_INFO("findSpliceFolders found folder %s", folder.c_str());
                // Repeats are kept: two settings files that name the same folder give two entries.
                folders.push_back(withForwardSlashes(folder));
            }
        }
        catch (const std::runtime_error& error)
        {
            // Errors of the directory walk and of reading a file arrive here; those of the JSON
            // library derive from std::exception directly and go to the next handler.
            LOG_INFO("findSpliceFolders std::runtime_error with description: %s", describe(error));
        }
        catch (const std::exception&)
        {
            LOG_INFO("findSpliceFolders unknown error");
        }
        return folders;
    }
}
