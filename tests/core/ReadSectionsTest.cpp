#include "platform/common/ReadSections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
    // A thread that holds a section on iObject until told to leave it: one of its own, or one
    // nested in a section on another object and made from that one.
    class cHolder
    {
    public:
        explicit cHolder(const void* iObject, bool iNestedInOuter = false)
            : fThread([this, iObject, iNestedInOuter] {
                  const int outerObject = 0;
                  const QVR::cReadSection outer(&outerObject);
                  const QVR::cReadSection section = iNestedInOuter ? QVR::cReadSection(outer, iObject)
                                                                   : QVR::cReadSection(iObject);
                  fInside.store(true);
                  while (!fLeave.load())
                      std::this_thread::yield();
                  fLeft.store(true);
              })
        {
            while (!fInside.load())
                std::this_thread::yield();
        }
        ~cHolder()
        {
            fLeave.store(true);
            fThread.join();
        }

        std::atomic<bool> fInside{false};
        std::atomic<bool> fLeave{false};
        std::atomic<bool> fLeft{false};

    private:
        std::thread fThread;
    };
}

TEST(ReadSections, AWriterWaitsForAnotherThreadsSectionOnItsObjectOnly)
{
    for (const bool nestedInOuter : {false, true})
    for (const QVR::eReadSectionOrder order :
         {QVR::eReadSectionOrder::eNeedsBarrier, QVR::eReadSectionOrder::eOrderedByWriter})
    {
        SCOPED_TRACE(nestedInOuter ? "nested in its outer section" : "a section of its own");
        int object = 0;
        int other = 0;
        auto holder = std::make_unique<cHolder>(&object, nestedInOuter);
        QVR::waitForReadSections(&other, order);  // returns at once

        std::thread leaver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            holder->fLeave.store(true);
        });
        QVR::waitForReadSections(&object, order);
        EXPECT_TRUE(holder->fLeft.load()) << "the wait returned while the section was open";
        leaver.join();
        holder.reset();
    }
}

// A writer that waits for an array's objects waits for a section on any of them or on the object
// named beside the array, and for none on another object, within the array's span or not.
TEST(ReadSections, AWriterWaitsForASectionOnAnyObjectOfAnArray)
{
    struct cElement
    {
        int fValue = 0;
        int fRest[3] = {};
    };
    cElement elements[6];  // the array is elements[1] to elements[4]
    int beside = 0;
    QVR::scObjectArray array;
    array.fFirst = &elements[1];
    array.fStride = sizeof(cElement);
    array.fCount = 4;
    struct tCase
    {
        const char* fLabel;
        const void* fHeld;
        bool fWaits;
    };
    const tCase cases[] = {
        {"the first", &elements[1], true},
        {"the last", &elements[4], true},
        {"the object beside the array", &beside, true},
        {"the one before the first", &elements[0], false},
        {"the one after the last", &elements[5], false},
        {"inside an element", &elements[2].fRest[0], false},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fLabel);
        auto holder = std::make_unique<cHolder>(c.fHeld);
        std::thread leaver;
        if (c.fWaits)
            leaver = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                holder->fLeave.store(true);
            });
        QVR::waitForReadSections(&beside, array, QVR::eReadSectionOrder::eNeedsBarrier);
        EXPECT_EQ(holder->fLeft.load(), c.fWaits);
        if (leaver.joinable())
            leaver.join();
        holder.reset();
    }
}

TEST(ReadSections, AThreadNeverWaitsForItsOwnSectionsWhichNest)
{
    int object = 0;
    int inner = 0;
    EXPECT_FALSE(QVR::isInReadSection(&object));
    {
        const QVR::cReadSection outer(&object);
        {
            const QVR::cReadSection again(&object);
            const QVR::cReadSection nested(&inner);
            EXPECT_TRUE(QVR::isInReadSection(&inner));
            QVR::waitForReadSections(&object, QVR::eReadSectionOrder::eNeedsBarrier);
        }
        EXPECT_FALSE(QVR::isInReadSection(&inner));
        {
            const QVR::cReadSection nested(outer, &inner);
            EXPECT_TRUE(QVR::isInReadSection(&inner));
            EXPECT_TRUE(QVR::isInReadSection(&object));
        }
        EXPECT_FALSE(QVR::isInReadSection(&inner));
        EXPECT_TRUE(QVR::isInReadSection(&object));
    }
    EXPECT_FALSE(QVR::isInReadSection(&object));
}

TEST(ReadSections, TooDeepANestingThrowsAndLeavesTheThreadUsable)
{
    int object = 0;
    std::vector<std::unique_ptr<QVR::cReadSection>> sections;
    // Every other one made from the one before it.
    EXPECT_THROW(
        {
            for (int k = 0; k < 100; ++k)
                sections.push_back(k % 2 == 0 || sections.empty()
                                       ? std::make_unique<QVR::cReadSection>(&object)
                                       : std::make_unique<QVR::cReadSection>(*sections.back(), &object));
        },
        std::logic_error);
    EXPECT_FALSE(sections.empty());
    while (!sections.empty())  // sections end in the reverse order of their start
        sections.pop_back();
    EXPECT_FALSE(QVR::isInReadSection(&object));
    const QVR::cReadSection section(&object);
    EXPECT_TRUE(QVR::isInReadSection(&object));
}

// The pattern the sections serve: a writer replaces what readers find with a plain store, waits,
// then retires the old thing; no reader ever holds a retired one. Reader threads come and go
// meanwhile, so the tables of ended threads serve new ones.
TEST(ReadSections, NoReaderHoldsWhatAWriterRetiredAfterItsWait)
{
    struct cBox
    {
        std::atomic<bool> fRetired{false};
    };
    constexpr int kBoxes = 2000;
    std::vector<std::unique_ptr<cBox>> boxes;
    for (int k = 0; k < kBoxes; ++k)
        boxes.push_back(std::make_unique<cBox>());
    std::atomic<cBox*> current{boxes[0].get()};
    std::atomic<int> violations{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int k = 1; k < kBoxes && !stop.load(); ++k)
        {
            cBox* old = current.load(std::memory_order_relaxed);
            current.store(boxes[static_cast<size_t>(k)].get(), std::memory_order_relaxed);
            QVR::waitForReadSections(&current, QVR::eReadSectionOrder::eNeedsBarrier);
            old->fRetired.store(true, std::memory_order_relaxed);
        }
    });
    for (int round = 0; round < 40; ++round)
    {
        std::vector<std::thread> readers;
        for (int k = 0; k < 3; ++k)
            readers.emplace_back([&] {
                for (int n = 0; n < 200; ++n)
                {
                    const QVR::cReadSection section(&current);
                    const cBox* box = current.load(std::memory_order_relaxed);
                    for (int spin = 0; spin < 50; ++spin)
                        if (box->fRetired.load(std::memory_order_relaxed))
                        {
                            ++violations;
                            break;
                        }
                }
            });
        for (std::thread& reader : readers)
            reader.join();
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(violations.load(), 0);
}
