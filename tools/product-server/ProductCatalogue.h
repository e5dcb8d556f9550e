#pragma once
// The products a product server offers, read from a folder: one sub-folder per product with its
// "product.json" ({"name": ...}) and one sub-folder per version ("1", "2", ...) holding the files
// that version installs. Each version's ZIP archive is made once, in memory, when the folder is read.

#include <map>
#include <string>
#include <vector>

namespace QVR::ProductServer
{
    struct tProductFile
    {
        std::string fPath;  // inside the product folder, "/" separated
        std::string fContent;
        std::string fMd5;
    };

    struct tProductVersion
    {
        int fVersion = 0;
        std::vector<tProductFile> fFiles;
        std::string fArchive;  // the ZIP bytes
        std::string fArchiveMd5;
    };

    struct tProduct
    {
        std::string fId;
        std::string fName;
        std::vector<tProductVersion> fVersions;  // ascending
    };

    // Throws std::runtime_error naming the folder or file that could not be read.
    std::vector<tProduct> loadProducts(const std::string& iFolder);

    // "<id>-<version>.zip"
    std::string archiveName(const tProduct& iProduct, const tProductVersion& iVersion);

    // The catalogue as JSON: per product its id, name, latest offered version and every offered
    // version with its archive's path, size and MD5 and its files' MD5s. iOffer caps the versions
    // a product offers (absent: all).
    std::string catalogueJson(const std::vector<tProduct>& iProducts, const std::map<std::string, int>& iOffer);

    // The archive (or file) with a run of bytes in its middle inverted: still the same length, wrong
    // MD5 and CRCs.
    std::string damagedCopy(const std::string& iArchive);

    // Lists one more file at iPath, taken as given, in every version of the product iId: in the
    // catalogue and among the single files, not in the archives. Throws for an unknown product.
    void addStrayFile(std::vector<tProduct>& ioProducts, const std::string& iId, const std::string& iPath);
}
