// Writers and readers on one object from several threads: every read must be a whole value that
// some writer wrote (no torn, mixed or freed bytes). Also run under -fsanitize=thread.

#include "ModelTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // isWrittenText accepts only writers and sequences below these limits, so a test that writes
    // past them would see good values reported as failures.
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kWritesPerWriter = 10000;

    // A text that proves itself: "w<writer>:<seq>:" then a body whose length and letters follow
    // from the header, so any mix of two values or a stale byte is caught.
    std::string makeText(int iWriter, int iSequence)
    {
        char header[32];
        std::snprintf(header, sizeof header, "w%d:%d:", iWriter, iSequence);
        std::string text = header;
        // Writer 1 with sequence 2 gives (74 + 11) % 300 = 85 letters, starting at 'd'. The
        // longest possible text is an 8-character header with 299 letters, 307 characters in all.
        const int bodyLength = (iSequence * 37 + iWriter * 11) % 300;
        for (int k = 0; k < bodyLength; ++k)
            text.push_back(static_cast<char>('a' + (iWriter + iSequence + k) % 26));
        return text;
    }

    bool isWrittenText(const std::string& iText)
    {
        int writer = -1;
        int sequence = -1;
        int consumed = 0;
        // sscanf returns 2 even when the second colon is missing, because %n is not counted in the
        // result; consumed staying 0 is what shows that the header was cut off.
        if (std::sscanf(iText.c_str(), "w%d:%d:%n", &writer, &sequence, &consumed) != 2 || consumed == 0)
            return false;
        if (writer < 0 || writer >= kWriters || sequence < 0 || sequence >= kWritesPerWriter)
            return false;
        // Rebuilding the text and comparing it whole also catches bytes after an embedded zero,
        // where sscanf stops.
        return iText == makeText(writer, sequence);
    }

    // Collects failures from several threads without a lock. fetch_add gives 0 to exactly one
    // caller, so only that thread writes fFirst; the text may be read only after the threads are
    // joined.
    struct cFailures
    {
        std::atomic<int> fCount{0};
        std::atomic<bool> fRecorded{false};
        std::string fFirst;

        void add(const std::string& iWhat)
        {
            if (fCount.fetch_add(1) == 0)
            {
                fFirst = iWhat;
                fRecorded.store(true);
            }
        }
    };
}

TEST(ModelStoreConcurrency, FourWritersAndFourReadersOfOneStringSeeOnlyWrittenValues)
{
    Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Shared", Model::kKindString);
    store->setString(id, makeText(0, 0).c_str(), -1);

    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> readersStarted{0};
    std::atomic<long> reads{0};
    cFailures failures;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
    {
        threads.emplace_back([&, w] {
            // Holding the writers back until each reader runs makes the reads overlap the writes
            // instead of starting after they are done.
            while (readersStarted.load() < kReaders)
                std::this_thread::yield();
            for (int s = 0; s < kWritesPerWriter; ++s)
            {
                const std::string text = makeText(w, s);
                if (s % 2 == 0)
                    store->setString(id, text.c_str(), -1);  // with its terminator
                else
                    store->setString(id, text.data(), static_cast<int>(text.size()));
            }
            writersLeft.fetch_sub(1);
        });
    }
    for (int r = 0; r < kReaders; ++r)
    {
        threads.emplace_back([&, r] {
            std::string text;
            std::vector<char> buffer(512);
            readersStarted.fetch_add(1);
            do
            {
                switch (r % 3)
                {
                    case 0:
                        store->getString(id, text);
                        break;
                    case 1:
                    {
                        const int copied = store->getStringBytes(id, buffer.data(), static_cast<int>(buffer.size()));
                        text.assign(buffer.data(), static_cast<size_t>(copied));
                        // Even sequences are stored with a terminator and odd ones without, and
                        // the byte copy returns what is stored, so a last zero byte is taken off
                        // before the check.
                        if (!text.empty() && text.back() == '\0')
                            text.pop_back();
                        break;
                    }
                    default:
                    {
                        // Another write can come between this call and the getString below, so the
                        // length is checked only against a range: 5 is the shortest header,
                        // "w0:0:", and the longest text with its terminator takes 308.
                        const int length = store->getStringLength(id);
                        if (length < 5 || length > 320)
                            failures.add("impossible length " + std::to_string(length));
                        store->getString(id, text);
                        break;
                    }
                }
                if (!isWrittenText(text))
                    failures.add("read \"" + text + "\"");
                reads.fetch_add(1);
            } while (writersLeft.load() > 0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures.fCount.load(), 0) << failures.fFirst;
    EXPECT_GT(reads.load(), 0);
    const std::string last = ModelTest::readString(store, id);
    EXPECT_TRUE(isWrittenText(last)) << last;
}

TEST(ModelStoreConcurrency, ReadersOfAnObjectSwitchingKindsSeeWholeValuesOfTheRightKind)
{
    Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Switching", Model::kKindFloat);
    // Kept below kWritesPerWriter so that isWrittenText accepts each sequence written here.
    constexpr int kWrites = 3000;

    std::atomic<int> writersLeft{2};
    std::atomic<int> readersStarted{0};
    cFailures failures;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
    {
        threads.emplace_back([&, w] {
            while (readersStarted.load() < 3)
                std::this_thread::yield();
            for (int s = 0; s < kWrites; ++s)
            {
                // The + 1 keeps 0 out of the written floats, since a float read of a string gives
                // 0. The values run from 1 for writer 0 to 5999 for writer 1, whole numbers that a
                // float holds exactly.
                if (s % 2 == 0)
                    store->setFloat(id, static_cast<float>(w * kWrites + s + 1));
                else
                    store->setString(id, makeText(w, s).c_str(), -1);
            }
            writersLeft.fetch_sub(1);
        });
    }
    // Handles read the record inline; the listening one has its cache cleared from the writers'
    // threads while it reads.
    ModelTest::cRecordingObserver unused;
    // The handle is given a plain pointer to the observer, which is declared first and so is
    // destroyed after the handle.
    Model::tObserverHandle directHandle = store->createObserverHandle(&unused, true, -1);
    for (int r = 0; r < 3; ++r)
    {
        threads.emplace_back([&, r] {
            std::string text;
            Model::cFloatWrap plainWrap;
            plainWrap.bind(store, id);
            Model::cFloatWrap listeningWrap;
            listeningWrap.bind(store, id, directHandle);
            const auto isWrittenFloat = [](float iValue) {
                // 0 is what a float read of a string gives; any other value must be one written.
                return iValue == 0.0f || (iValue == std::floor(iValue) && iValue >= 1.0f && iValue <= 2.0f * kWrites);
            };
            // Counted only after both wraps are bound, so the writers start with the listeners in
            // place. Each reader binds a listening wrap, though only reader 0 reads through it.
            readersStarted.fetch_add(1);
            do
            {
                const float value = store->getFloat(id);
                if (!isWrittenFloat(value))
                    failures.add("float " + std::to_string(value));
                const float viaHandle = r == 0 ? listeningWrap.get() : plainWrap.get();
                if (!isWrittenFloat(viaHandle))
                    failures.add("float through a handle " + std::to_string(viaHandle));
                store->getString(id, text);
                // Empty is accepted because the object may hold a float at this moment; any other
                // text has to be one that a writer made.
                if (!text.empty() && !isWrittenText(text))
                    failures.add("text \"" + text + "\"");
            } while (writersLeft.load() > 0);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.fCount.load(), 0) << failures.fFirst;
}

TEST(ModelStoreConcurrency, DeclaringOneNameFromManyThreadsGivesOneId)
{
    Model::tStore store = Model::makeStore(64);
    // A slot left at -2 would show up as a second id in the set below. Each thread writes only its
    // own slot, so the vector needs no lock.
    std::vector<int> ids(8, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k)
                store->declare(("Name" + std::to_string(k)).c_str(), Model::kKindFloat);
            ids[static_cast<size_t>(t)] = store->declare("Name7", Model::kKindFloat);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 1u);
    // Twenty names plus the two objects the store makes itself give 22; a name added twice by
    // racing threads would push the number higher.
    EXPECT_EQ(store->getNumObjects(), 22);
    for (int k = 0; k < 20; ++k)
        EXPECT_STREQ(store->getName(store->find(("Name" + std::to_string(k)).c_str())), ("Name" + std::to_string(k)).c_str());
}
