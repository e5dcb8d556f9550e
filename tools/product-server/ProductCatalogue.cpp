#include "ProductCatalogue.h"

#include "platform/common/StringUtils.h"

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace QVR::ProductServer
{
    namespace
    {
        std::string readFile(const fs::path& iPath)
        {
            std::ifstream in(iPath, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot read " + iPath.string());
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        bool isVersionFolder(const fs::directory_entry& iEntry)
        {
            const std::string name = iEntry.path().filename().string();
            return iEntry.is_directory() && !name.empty() && name.size() < 6 &&
                   std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        }

        std::string makeArchive(const fs::path& iFolder)
        {
            juce::ZipFile::Builder builder;
            const juce::File folder(juce::String::fromUTF8(iFolder.string().c_str()));
            juce::Array<juce::File> files;
            folder.findChildFiles(files, juce::File::findFiles, true);
            files.sort();
            for (const juce::File& file : files)
                builder.addFile(file, 0, file.getRelativePathFrom(folder).replaceCharacter('\\', '/'));
            juce::MemoryOutputStream out;
            if (!builder.writeToStream(out, nullptr))
                throw std::runtime_error("cannot make the archive of " + iFolder.string());
            return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
        }

        tProductVersion readVersion(const fs::path& iFolder)
        {
            tProductVersion version;
            version.fVersion = std::stoi(iFolder.filename().string());
            for (const auto& entry : fs::recursive_directory_iterator(iFolder))
            {
                if (!entry.is_regular_file())
                    continue;
                tProductFile file;
                file.fPath = fs::relative(entry.path(), iFolder).generic_string();
                file.fContent = readFile(entry.path());
                file.fMd5 = md5Hex(file.fContent);
                version.fFiles.push_back(std::move(file));
            }
            std::sort(version.fFiles.begin(), version.fFiles.end(),
                      [](const tProductFile& a, const tProductFile& b) { return a.fPath < b.fPath; });
            if (version.fFiles.empty())
                throw std::runtime_error("the version folder " + iFolder.string() + " holds no files");
            version.fArchive = makeArchive(iFolder);
            version.fArchiveMd5 = md5Hex(version.fArchive);
            return version;
        }
    }

    std::vector<tProduct> loadProducts(const std::string& iFolder)
    {
        std::error_code error;
        if (!fs::is_directory(iFolder, error))
            throw std::runtime_error("the products folder " + iFolder + " does not exist");
        std::vector<tProduct> products;
        for (const auto& entry : fs::directory_iterator(iFolder))
        {
            const fs::path description = entry.path() / "product.json";
            if (!entry.is_directory() || !fs::exists(description))
                continue;
            tProduct product;
            product.fId = entry.path().filename().string();
            try
            {
                product.fName = nlohmann::json::parse(readFile(description)).at("name").get<std::string>();
            }
            catch (const nlohmann::json::exception& e)
            {
                throw std::runtime_error(description.string() + ": " + e.what());
            }
            for (const auto& versionEntry : fs::directory_iterator(entry.path()))
                if (isVersionFolder(versionEntry))
                    product.fVersions.push_back(readVersion(versionEntry.path()));
            std::sort(product.fVersions.begin(), product.fVersions.end(),
                      [](const tProductVersion& a, const tProductVersion& b) { return a.fVersion < b.fVersion; });
            if (product.fVersions.empty())
                throw std::runtime_error("the product folder " + entry.path().string() + " has no version folder");
            products.push_back(std::move(product));
        }
        std::sort(products.begin(), products.end(), [](const tProduct& a, const tProduct& b) { return a.fId < b.fId; });
        if (products.empty())
            throw std::runtime_error("the products folder " + iFolder + " holds no product");
        return products;
    }

    std::string archiveName(const tProduct& iProduct, const tProductVersion& iVersion)
    {
        return iProduct.fId + "-" + std::to_string(iVersion.fVersion) + ".zip";
    }

    std::string catalogueJson(const std::vector<tProduct>& iProducts, const std::map<std::string, int>& iOffer)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const tProduct& product : iProducts)
        {
            const auto cap = iOffer.find(product.fId);
            nlohmann::json versions = nlohmann::json::array();
            int latest = 0;
            for (const tProductVersion& version : product.fVersions)
            {
                if (cap != iOffer.end() && version.fVersion > cap->second)
                    continue;
                nlohmann::json files = nlohmann::json::array();
                for (const tProductFile& file : version.fFiles)
                    files.push_back({{"path", file.fPath}, {"md5", file.fMd5}, {"size", file.fContent.size()}});
                versions.push_back({{"version", version.fVersion},
                                    {"archive", "/archives/" + archiveName(product, version)},
                                    {"size", version.fArchive.size()},
                                    {"md5", version.fArchiveMd5},
                                    {"files", files}});
                latest = version.fVersion;
            }
            if (latest == 0)
                continue;
            list.push_back({{"id", product.fId}, {"name", product.fName}, {"latest", latest}, {"versions", versions}});
        }
        return nlohmann::json({{"products", list}}).dump(1);
    }

    void addStrayFile(std::vector<tProduct>& ioProducts, const std::string& iId, const std::string& iPath)
    {
        for (tProduct& product : ioProducts)
            if (product.fId == iId)
            {
                for (tProductVersion& version : product.fVersions)
                {
                    tProductFile file;
                    file.fPath = iPath;
                    file.fContent = "stray file of " + iId + "\n";
                    file.fMd5 = md5Hex(file.fContent);
                    version.fFiles.push_back(std::move(file));
                }
                return;
            }
        throw std::runtime_error("no product " + iId + " for a stray file");
    }

    std::string damagedCopy(const std::string& iArchive)
    {
        std::string damaged = iArchive;
        const size_t middle = damaged.size() / 2;
        for (size_t i = middle; i < std::min(damaged.size(), middle + 64); ++i)
            damaged[i] = static_cast<char>(~damaged[i]);
        return damaged;
    }
}
