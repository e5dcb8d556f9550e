/*
 * Builds the list of products from a folder tree and describes it as JSON. loadProducts walks the
 * product folders and has readVersion list each version's files, then either take over a kept
 * archive or make a new one; a digest over paths, sizes and times decides which. The products it
 * returns are sorted, and catalogueJson depends on that order to find the latest version.
 * addStrayFile and damageRange make deliberate faults: a listed file that the archive lacks, and
 * flipped bytes in the middle of the data.
 */
#include "ProductCatalogue.h"

#include "StoredZip.h"

#include "platform/common/StringUtils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QVR::ProductServer
{
    namespace
    {
        // Bumped when what is kept beside an archive changes, so older ones are made again.
        const int kKeptFormat = 1;
        // Length of the run of bytes that damageRange flips, starting at the middle of the data.
        const uint64_t kDamagedRunBytes = 64;

        std::string readFile(const fs::path& iPath)
        {
            std::ifstream in(iPath, std::ios::binary);
            if (!in)
                throw std::runtime_error("cannot read " + iPath.string());
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        bool isVersionFolder(const fs::directory_entry& iEntry)
        {
            // One to five digits, so the number is at most 99999 and the std::stoi in readVersion
            // can neither fail nor overflow. Other folders are passed over.
            const std::string name = iEntry.path().filename().string();
            return iEntry.is_directory() && !name.empty() && name.size() < 6 &&
                   std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        }

        bool liesInside(const fs::path& iPath, const fs::path& iFolder)
        {
            // Works on the text of the paths alone, so both must be canonical already. Against
            // /p/a, the path /p/a/1/x gives 1/x and lies inside, while /p/b/x gives ../b/x and
            // does not.
            const fs::path relative = iPath.lexically_relative(iFolder);
            return !relative.empty() && *relative.begin() != "..";
        }

        // The version's files in archive order, and what they are now: their paths, sizes and times.
        // A file's path is where it stands in the version folder, a link's own name; a link is
        // served as the file it names only where that lies inside the product's folder.
        std::string listFiles(const fs::path& iFolder, std::vector<tProductFile>& oFiles,
                              const std::function<void(const std::string&)>& iSay)
        {
            const fs::path product = fs::canonical(iFolder.parent_path());
            for (const auto& entry : fs::recursive_directory_iterator(iFolder))
            {
                // Follows links, so a link to a file passes, while folders and links that lead
                // nowhere are skipped.
                if (!entry.is_regular_file())
                    continue;
                // Resolves links, so that the check below judges the place the file really has and
                // not the place of the link.
                const fs::path source = fs::canonical(entry.path());
                if (!liesInside(source, product))
                {
                    iSay("refused " + entry.path().string() + ": it leads to " + source.string() +
                         ", outside the product folder " + product.string());
                    continue;
                }
                tProductFile file;
                file.fPath = entry.path().lexically_relative(iFolder).generic_string();
                file.fSource = source.string();
                file.fSize = fs::file_size(source);
                oFiles.push_back(std::move(file));
            }
            // Directory iteration comes in no set order. Sorting gives the same stamp and archive
            // for the same files, and lets the kept digests be matched to the files by position.
            std::sort(oFiles.begin(), oFiles.end(),
                      [](const tProductFile& a, const tProductFile& b) { return a.fPath < b.fPath; });
            // The stamp is made without reading any file's content, which keeps a start with large
            // products quick. A file added, removed, renamed, resized or given a new time changes
            // it, and so does a new kKeptFormat.
            std::string listing = "format " + std::to_string(kKeptFormat) + "\n";
            for (const tProductFile& file : oFiles)
                listing += file.fPath + "\t" + std::to_string(file.fSize) + "\t" +
                           std::to_string(fs::last_write_time(file.fSource).time_since_epoch().count()) + "\n";
            return md5Hex(listing);
        }

        // Takes the archive and digests kept by an earlier start; false when there are none, or they
        // were made of other files.
        bool takeKept(const fs::path& iKept, const std::string& iStamp, tProductVersion& ioVersion)
        {
            std::error_code error;
            if (!fs::exists(iKept, error) || !fs::exists(ioVersion.fArchivePath, error))
                return false;
            try
            {
                const nlohmann::json kept = nlohmann::json::parse(readFile(iKept));
                // The stamp ties the kept data to the present files, the size ties it to the
                // archive on disk, and the count makes sure that there is one digest for each
                // file.
                if (kept.at("stamp").get<std::string>() != iStamp ||
                    kept.at("size").get<uint64_t>() != fs::file_size(ioVersion.fArchivePath) ||
                    kept.at("files").size() != ioVersion.fFiles.size())
                    return false;
                ioVersion.fArchiveSize = kept.at("size").get<uint64_t>();
                ioVersion.fArchiveMd5 = kept.at("md5").get<std::string>();
                // The digests were stored in the sorted order of fFiles, so position i means the
                // same file as long as the stamp matches.
                for (size_t i = 0; i < ioVersion.fFiles.size(); ++i)
                    ioVersion.fFiles[i].fMd5 = kept.at("files").at(i).get<std::string>();
                return true;
            }
            catch (const std::exception&)
            {
                // A damaged or incomplete JSON file counts as none. Fields already filled in do no
                // harm, as makeArchive sets them all again.
                return false;
            }
        }

        // Written aside and renamed, so a reader (another start) never sees half a file.
        void writeAtomically(const fs::path& iPath, const std::string& iText)
        {
            // The process id keeps two starts at the same time from writing into the same file. It
            // stands in the same folder as its target, so the rename stays within one file system
            // and replaces the old file in one step.
            const fs::path aside = iPath.string() + "." + std::to_string(::getpid()) + ".part";
            {
                std::ofstream out(aside, std::ios::binary);
                out << iText;
                // Flushed and checked before the rename, so a failed write throws and leaves the
                // earlier file in place. The block closes the stream first.
                if (!out.flush())
                    throw std::runtime_error("cannot write " + aside.string());
            }
            fs::rename(aside, iPath);
        }

        void makeArchive(tProductVersion& ioVersion)
        {
            std::vector<tZipEntry> entries;
            // Entries go in the order of fFiles, which is why fEntryMd5s[i] below belongs to
            // fFiles[i].
            for (const tProductFile& file : ioVersion.fFiles)
                entries.push_back({file.fSource, file.fPath});
            const fs::path aside = ioVersion.fArchivePath + "." + std::to_string(::getpid()) + ".part";
            const tWrittenZip written = writeStoredZip(aside.string(), entries);
            // The archive gets its final name only after writeStoredZip has returned; if that
            // throws, an older archive stays as it was.
            fs::rename(aside, ioVersion.fArchivePath);
            ioVersion.fArchiveSize = written.fSize;
            ioVersion.fArchiveMd5 = written.fMd5;
            for (size_t i = 0; i < ioVersion.fFiles.size(); ++i)
                ioVersion.fFiles[i].fMd5 = written.fEntryMd5s[i];
        }

        tProductVersion readVersion(const std::string& iId, const fs::path& iFolder, const fs::path& iArchives,
                                    const std::function<void(const std::string&)>& iSay)
        {
            tProductVersion version;
            // Leading zeros are lost here: a folder "007" is version 7, and its archive is named
            // after the number.
            version.fVersion = std::stoi(iFolder.filename().string());
            // Has to run before takeKept, which fills digests into the files listed here and
            // compares their number.
            const std::string stamp = listFiles(iFolder, version.fFiles, iSay);
            if (version.fFiles.empty())
                throw std::runtime_error("the version folder " + iFolder.string() + " holds no files");
            const std::string name = iId + "-" + std::to_string(version.fVersion) + ".zip";
            version.fArchivePath = (iArchives / name).string();
            const fs::path kept = iArchives / (name + ".json");
            if (takeKept(kept, stamp, version))
            {
                iSay("kept archive " + name + " (" + std::to_string(version.fArchiveSize) + " bytes)");
                return version;
            }
            // The sum is used for the message alone; the archive's own size comes from
            // makeArchive.
            uint64_t bytes = 0;
            for (const tProductFile& file : version.fFiles)
                bytes += file.fSize;
            iSay("making archive " + name + " of " + std::to_string(version.fFiles.size()) + " files, " +
                 std::to_string(bytes) + " bytes");
            makeArchive(version);
            nlohmann::json files = nlohmann::json::array();
            for (const tProductFile& file : version.fFiles)
                files.push_back(file.fMd5);
            // Written after the archive has its final name. A stop between the two leaves no JSON
            // or one with an older stamp, so the next start makes the archive again.
            writeAtomically(kept, nlohmann::json({{"stamp", stamp},
                                                  {"size", version.fArchiveSize},
                                                  {"md5", version.fArchiveMd5},
                                                  {"files", files}})
                                      .dump());
            iSay("made archive " + name + " (" + std::to_string(version.fArchiveSize) + " bytes)");
            return version;
        }
    }

    std::vector<tProduct> loadProducts(const std::string& iFolder, const std::string& iArchiveFolder,
                                       const std::function<void(const std::string&)>& iSay)
    {
        std::error_code error;
        if (!fs::is_directory(iFolder, error))
            throw std::runtime_error("the products folder " + iFolder + " does not exist");
        // The error is not looked at, because the check that follows decides: a folder that exists
        // already is as good as a new one.
        fs::create_directories(iArchiveFolder, error);
        if (!fs::is_directory(iArchiveFolder, error))
            throw std::runtime_error("the folder of archives " + iArchiveFolder + " cannot be made");
        std::vector<tProduct> products;
        for (const auto& entry : fs::directory_iterator(iFolder))
        {
            const fs::path description = entry.path() / "product.json";
            // Plain files and folders without a product.json are passed over without a message.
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
                // The JSON error alone does not say which file it came from, so the path is put
                // before it. An unreadable file throws a runtime_error from readFile that names it
                // already.
                throw std::runtime_error(description.string() + ": " + e.what());
            }
            for (const auto& versionEntry : fs::directory_iterator(entry.path()))
                if (isVersionFolder(versionEntry))
                    product.fVersions.push_back(readVersion(product.fId, versionEntry.path(), iArchiveFolder, iSay));
            // Sorted by number, so 10 comes after 9, which a sort by folder name would turn round.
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

    // Must give the same name as readVersion does for the file on disk, since the catalogue builds
    // its links from this one.
    std::string archiveName(const tProduct& iProduct, const tProductVersion& iVersion)
    {
        return iProduct.fId + "-" + std::to_string(iVersion.fVersion) + ".zip";
    }

    std::string catalogueJson(const std::vector<tProduct>& iProducts, const std::map<std::string, int>& iOffer)
    {
        nlohmann::json list = nlohmann::json::array();
        for (const tProduct& product : iProducts)
        {
            // iOffer holds the highest version to show for a product; one without an entry shows
            // all its versions. With versions 1, 2 and 3 and an entry of 2, the list has 1 and 2,
            // and latest is 2.
            const auto cap = iOffer.find(product.fId);
            nlohmann::json versions = nlohmann::json::array();
            int latest = 0;
            for (const tProductVersion& version : product.fVersions)
            {
                if (cap != iOffer.end() && version.fVersion > cap->second)
                    continue;
                nlohmann::json files = nlohmann::json::array();
                for (const tProductFile& file : version.fFiles)
                    files.push_back({{"path", file.fPath}, {"md5", file.fMd5}, {"size", file.fSize}});
                versions.push_back({{"version", version.fVersion},
                                    {"archive", "/archives/" + archiveName(product, version)},
                                    {"size", version.fArchiveSize},
                                    {"md5", version.fArchiveMd5},
                                    {"files", files}});
                // The versions are in ascending order, so the last one that passes the cap is the
                // highest.
                latest = version.fVersion;
            }
            // Still 0 when the cap lies below each version the product has; such a product is left
            // out instead of being listed with no versions.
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
                    // The content lives in memory and fSource stays empty, so whoever serves the
                    // file has to take it from fContent. Size and digest are true to that content.
                    file.fContent = "stray file of " + iId + "\n";
                    file.fSize = file.fContent.size();
                    file.fMd5 = md5Hex(file.fContent);
                    // Added at the end, outside the sorted order, in each version of the product.
                    // The archive's size and digest are left alone, so the file is listed but not
                    // in the archive.
                    version.fFiles.push_back(std::move(file));
                }
                return;
            }
        throw std::runtime_error("no product " + iId + " for a stray file");
    }

    void damageRange(uint64_t iSize, uint64_t iOffset, char* ioBytes, size_t iCount)
    {
        // The flipped run depends on positions in the whole data and not on how it is cut into
        // pieces. With iSize 1000 it covers 500 to 563: a piece of 100 bytes at offset 448 has its
        // bytes 52 to 99 flipped, the next one at 548 its first 16. A piece outside the run gets
        // first >= end and stays as it is.
        const uint64_t first = std::max(iOffset, iSize / 2);
        // The limit iSize matters for short data: with 10 bytes the run covers 5 to 9, and with
        // none the loop does not run.
        const uint64_t end = std::min<uint64_t>({iOffset + iCount, iSize / 2 + kDamagedRunBytes, iSize});
        for (uint64_t at = first; at < end; ++at)
            ioBytes[at - iOffset] = static_cast<char>(~ioBytes[at - iOffset]);
    }
}
