#pragma once
// Which files this process downloaded, with the MD5 of each completed download and whether it came
// over TLS, so a downloaded program is started only while its content is what arrived. Process-wide:
// a services object made after a reboot still knows what an earlier one fetched.

#include <functional>
#include <string>

namespace QVR::DownloadedFiles
{
    // Called after every completed download into a file, with the URL asked for and the one the
    // download ended at after its redirects: the file came without TLS when either is plain http.
    void record(const std::string& iFullPath, const std::string& iMd5, const std::string& iUrl,
                const std::string& iFinalUrl);
    // Called when a download into the file failed: what is there now is no longer what was checked.
    void forget(const std::string& iFullPath);

    // The MD5 of a file on disk as 32 lowercase hex digits.
    typedef std::function<std::string(const std::string&)> tHasher;

    // Throws when the file was downloaded over plain http, or when its content no longer matches the
    // recorded digest; with iRequireRecord also when no download of it was recorded. Files never
    // downloaded (installed programs) pass when iRequireRecord is clear.
    void checkBeforeRunning(const std::string& iFullPath, bool iRequireRecord, const tHasher& iHasher);

    // For tests: forgets every record.
    void clear();
}
