// Events, mutexes (named ones across processes), waits and atoms.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "child_process.h"
#include "needs.h"
#include "test_home.h"
#include "win/windows.h"

namespace {

using testing_support::Child;
using testing_support::runProgram;
using testing_support::TempHome;

// Pins down what waits, releases and opens return for events, mutexes, critical sections and
// atoms, along with the last error they leave. Threads supply the contention inside this process;
// for named mutexes a second program, winplat_probe, does, and its printed line says what that
// process saw. The steps of a test build on each other: a successful wait resets an auto-reset
// event or takes a mutex, so moving or dropping one changes what later lines must expect.
TEST(Sync, EventsWakeWaitersAndAutoResetWakesOne) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    std::thread setter([&] {
        Sleep(20);
        SetEvent(manual);
    });
    EXPECT_EQ(WaitForSingleObject(manual, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    setter.join();

    SetEvent(automatic);
    // When both are set, the lowest index wins. The first wait therefore reports automatic (0) and
    // resets it, and the second finds only manual (1).
    HANDLE both[] = {automatic, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // auto-reset consumed
    ResetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);

    // Waiting for all takes nothing unless everything is there.
    SetEvent(automatic);
    // Only automatic is set here. If this failed wait had consumed it, the wait for all after
    // SetEvent(manual) would time out too.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);

    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "JobEnd");
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, "JobEnd");
    // Creating under a taken name still succeeds and gives a second handle to the same event; only
    // the last error tells, so it is read before any other call.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetEvent(named);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    for (HANDLE h : {manual, automatic, named, again}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
}

TEST(Sync, MutexIsRecursiveOwnedAndAbandonedByAnEndingThread) {
    // Created owned, which is one hold; the wait below makes it two. Two releases free it and the
    // third is refused.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursion
    // Runs while the main thread holds the mutex, as join comes before the releases. The last
    // error is kept per thread, so it has to be checked in here.
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    });
    other.join();
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));

    std::thread holder([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
    holder.join();  // ends holding it
    // An abandoned mutex is still handed to the waiter, hence the release. The news is given once:
    // the wait after that release returns plain WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST(Sync, CriticalSectionExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The counter is a plain long, so a gap in the exclusion shows up as lost increments:
            // 4 threads times 10000 must give 40000. Entering twice also checks that the owner can
            // re-enter and that one leave does not let others in.
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&section);
}

class NamedMutex : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(NamedMutex, KilledOwnerProcessLeavesItAbandoned) {
    // Created without ownership, so that the child can take it.
    HANDLE mine = CreateMutexA(nullptr, FALSE, "TarelMonitorMutex");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    Child holder("winplat_probe", {"mutex-hold", "TarelMonitorMutex"});
    // The child prints this only once it owns the mutex, so the time-out expected next does not
    // depend on how fast it starts.
    ASSERT_EQ(holder.readLine(), "held");
    EXPECT_EQ(WaitForSingleObject(mine, 50), WAIT_TIMEOUT);
    EXPECT_EQ(runProgram("winplat_probe", {"mutex-try", "TarelMonitorMutex"}).out, "busy\n");

    std::atomic<DWORD> result{0};
    // Whether this thread is already blocked when the kill lands or only starts waiting
    // afterwards, it must get WAIT_ABANDONED.
    std::thread waiter([&] { result = WaitForSingleObject(mine, 10000); });
    holder.kill(SIGKILL);
    holder.wait();
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_ABANDONED);
    // The waiter thread ended holding it: the next owner hears of that too.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mine));
    EXPECT_EQ(runProgram("winplat_probe", {"mutex-try", "TarelMonitorMutex"}).out, "acquired\n");
    CloseHandle(mine);
}

TEST_F(NamedMutex, ExistenceIsSharedAcrossProcessesAndNamesCannotEscape) {
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Nobody"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(runProgram("winplat_probe", {"mutex-try", "Nobody"}).out, "missing 2\n");

    // Separators and dots in a name are just characters of it: both processes must arrive at the
    // same mutex.
    HANDLE a = CreateMutexA(nullptr, TRUE, "..\\..\\Global/x");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(runProgram("winplat_probe", {"mutex-try", "..\\..\\Global/x"}).out, "busy\n");
    HANDLE b = CreateMutexA(nullptr, TRUE, "..\\..\\Global/x");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Both handles stand for one mutex with one hold. Had creating b added a second hold, the
    // release through b would succeed.
    EXPECT_TRUE(ReleaseMutex(a));
    EXPECT_FALSE(ReleaseMutex(b));  // initial ownership only goes to the creator
    CloseHandle(a);
    CloseHandle(b);
    // The name goes with its last handle, so the other process gets error 2, ERROR_FILE_NOT_FOUND,
    // again.
    EXPECT_EQ(runProgram("winplat_probe", {"mutex-try", "..\\..\\Global/x"}).out, "missing 2\n");
}

// Names are the user's own, as Windows keeps them per session: another user naming the same
// mutex gets an object of their own, and cannot reach this user's.
TEST_F(NamedMutex, AnotherUserCanNeitherOpenNorHoldIt) {
    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to act as another user");
    // Lets the other user pass through the home, so that a refusal comes from the objects' own
    // folder and not from this one.
    chmod(home.path().c_str(), 0755);
    HANDLE mine = CreateMutexA(nullptr, TRUE, "TarelMonitorMutex");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(runProgram("winplat_probe", {"--nobody", "mutex-try", "TarelMonitorMutex"}).out,
              "missing 2\n");
    {
        Child theirs("winplat_probe", {"--nobody", "mutex-hold", "TarelMonitorMutex"});
        EXPECT_EQ(theirs.readLine(), "held");  // while this process holds its own
        EXPECT_EQ(runProgram("winplat_probe", {"mutex-try", "TarelMonitorMutex"}).out, "busy\n");
        theirs.kill(SIGKILL);
        theirs.wait();
    }
    std::string folder = home.path() + "/objects/u0";
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask keeps the set-id and sticky bits in the comparison, not only the nine permission
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(
        runProgram("winplat_probe", {"--nobody", "open", folder + "/mutex.TarelMonitorMutex"}).out,
        "denied 13\n");
    // A library's data section is the user's too: another user can neither change nor shrink it.
    ASSERT_NE(winplat::sharedDataSection("probe", sizeof(int)), nullptr);
    ASSERT_EQ(stat((folder + "/section.probe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(runProgram("winplat_probe", {"--nobody", "open", folder + "/section.probe"}).out,
              "denied 13\n");
    EXPECT_TRUE(ReleaseMutex(mine));
    CloseHandle(mine);
}

TEST_F(NamedMutex, AFolderOfAnotherUserIsNeverUsedAndOneOpenToOthersIsClosed) {
    std::string objects = home.path() + "/objects";
    std::string mine = objects + "/u" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(objects.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask; chmod makes the folder really open to all, so that the
    // 0700 found later must come from CreateMutexA.
    ASSERT_EQ(chmod(mine.c_str(), 0777), 0);
    HANDLE h = CreateMutexA(nullptr, FALSE, "Opened");
    ASSERT_NE(h, nullptr);
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    if (geteuid() != 0) SKIP_OUTSIDE_CI("needs root to give a folder to another user");
    // Root could still write into this folder, so the refusals below can only come from a check of
    // its owner. An existing name is refused as well, and not reported as missing.
    ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Taken"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "Opened"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Atoms, LocalAtomsAreCaseInsensitiveAndCounted) {
    ATOM a = AddAtomA("HP LaserJet");
    // Atoms for strings start at 0xC000; the values below are integer atoms such as 123 further
    // down.
    ASSERT_GE(a, 0xC000);
    EXPECT_EQ(AddAtomA("hp laserjet"), a);
    EXPECT_EQ(FindAtomA("HP LASERJET"), a);
    char name[64];
    // The length leaves out the terminating null, and the spelling is that of the first add.
    EXPECT_EQ(GetAtomNameA(a, name, sizeof name), 11u);
    EXPECT_STREQ(name, "HP LaserJet");
    // DeleteAtom returns 0 on success and the atom itself on failure. Two adds made two references
    // and the finds made none, so the third delete fails.
    EXPECT_EQ(DeleteAtom(a), 0);
    EXPECT_EQ(FindAtomA("HP LaserJet"), a);  // one reference left
    EXPECT_EQ(DeleteAtom(a), 0);
    EXPECT_EQ(FindAtomA("HP LaserJet"), 0);
    EXPECT_EQ(DeleteAtom(a), a);

    EXPECT_EQ(AddAtomA("#123"), 123);
    EXPECT_EQ(GetAtomNameA(123, name, sizeof name), 4u);
    EXPECT_STREQ(name, "#123");
    // A name may have at most 255 characters.
    EXPECT_EQ(AddAtomA(std::string(256, 'x').c_str()), 0);
}

}  // namespace
