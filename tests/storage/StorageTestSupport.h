#pragma once
// Shared aids of the storage tests: a store in a fresh folder and a backend that forwards to a
// real store while it records the writes that reach it.

#include "StorageContents.h"
#include "TestSupport.h"
#include "tavrin/storage/SQLiteBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace StorageTest
{
    inline std::string databasePathIn(const std::string& iFolder) { return iFolder + "/store.db"; }

    // Forwards everything to a real backend and logs "writePath <path> <count>" and
    // "appendPath <path> <count>" for the writes that reach it. An armed failure makes the next
    // append throw before it reaches the real backend.
    class cRecordingBackend : public iIOBackend
    {
    public:
        explicit cRecordingBackend(std::shared_ptr<iIOBackend> iTarget) : fTarget(std::move(iTarget)) {}

        std::vector<std::string> calls() const
        {
            std::lock_guard<std::mutex> lock(fLock);
            return fCalls;
        }
        void clearCalls()
        {
            std::lock_guard<std::mutex> lock(fLock);
            fCalls.clear();
        }
        void failNextAppend() { fFailNextAppend = true; }

        bool fileExists(const char* iName) override { return fTarget->fileExists(iName); }
        bool pathExists(const char* iPath) override { return fTarget->pathExists(iPath); }
        void readFile(const char* iName, std::vector<uint8_t>& ioBytes) override { fTarget->readFile(iName, ioBytes); }
        void readPath(const char* iPath, std::vector<uint8_t>& ioBytes) override { fTarget->readPath(iPath, ioBytes); }
        void writePath(const char* iPath, const uint8_t* iData, uint64_t iCount) override
        {
            record("writePath", iPath, iCount);
            fTarget->writePath(iPath, iData, iCount);
        }
        void removePath(const char* iPath) override { fTarget->removePath(iPath); }
        void appendPath(const char* iPath, const uint8_t* iData, uint64_t iCount) override
        {
            if (fFailNextAppend)
            {
                fFailNextAppend = false;
                throw xWriteError(iPath);
            }
            record("appendPath", iPath, iCount);
            fTarget->appendPath(iPath, iData, iCount);
        }
        void movePath(const char* iOld, const char* iNew) override { fTarget->movePath(iOld, iNew); }
        void forEachPath(tPathCallback iCallback) override { fTarget->forEachPath(std::move(iCallback)); }
        void listFiles(std::vector<std::string>& ioNames, const char* iExt) override { fTarget->listFiles(ioNames, iExt); }
        void listPaths(std::vector<std::string>& ioPaths, const char* iExt) override { fTarget->listPaths(ioPaths, iExt); }
        uint64_t getPathSize(const char* iPath) override { return fTarget->getPathSize(iPath); }
        uint64_t getFileSize(const char* iName) override { return fTarget->getFileSize(iName); }
        std::unique_ptr<iIOStream> streamFromFile(const char* iName) override { return fTarget->streamFromFile(iName); }
        std::unique_ptr<iIOStream> streamFromPath(const char* iPath) override { return fTarget->streamFromPath(iPath); }
        tTime getCreatedTime(const char* iPath) override { return fTarget->getCreatedTime(iPath); }
        tTime getModifiedTime(const char* iPath) override { return fTarget->getModifiedTime(iPath); }
        uint32_t getCapabilities() override { return fTarget->getCapabilities(); }
        void flush() override { fTarget->flush(); }

    private:
        void record(const char* iOperation, const char* iPath, uint64_t iCount)
        {
            std::lock_guard<std::mutex> lock(fLock);
            fCalls.push_back(std::string(iOperation) + " " + iPath + " " + std::to_string(iCount));
        }

        std::shared_ptr<iIOBackend> fTarget;
        mutable std::mutex fLock;
        std::vector<std::string> fCalls;
        bool fFailNextAppend = false;
    };
}
