/*
 * Checks that token files stay whole when their writer is killed at a random moment. In each round
 * a forked child loads the module and keeps changing three tokens; the parent waits on a pipe for
 * its first write, sleeps up to 80 ms and sends SIGKILL. Once the child is reaped, the parent
 * decodes the files directly and then lets the module list them. The parent's Init and Fini run
 * only while no child is alive.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "module_client.h"

namespace tavrin::test {
namespace {

using KilledWriter = ModuleTest;

// The child changes its tokens as fast as it can until it is killed; it tells `ready` once
// its first change is written, so that a kill can fall anywhere after that on a slow machine.
[[noreturn]] void WriteForever(int tokens, int ready) {
    // The exit codes tell the failing step apart. Once the first write is reported, a failed
    // C_CreateObject shows up in the parent as status 5888, which is 23 * 256.
    if (P11().C_Initialize(nullptr) != CKR_OK) _exit(20);
    std::vector<CK_SESSION_HANDLE> sessions;
    for (int i = 0; i < tokens; ++i) {
        CK_SESSION_HANDLE s;
        if (P11().C_OpenSession(i, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s))
            _exit(21);
        if (Login(s, CKU_USER, "1234") != CKR_OK) _exit(22);
        sessions.push_back(s);
    }
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string value(2000, 'v');
    for (unsigned long n = 0;; ++n) {
        CK_SESSION_HANDLE s = sessions[n % sessions.size()];
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &yes, 1},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE h;
        if (P11().C_CreateObject(s, t, 4, &h) != CKR_OK) _exit(23);
        if (n == 0 && (write(ready, "w", 1) != 1 || close(ready) != 0)) _exit(25);
        // With three tokens, n % 3 == 0 also means session 0, so token-0 drops what it adds while
        // the other two grow.
        if (n % 3 == 0 && P11().C_DestroyObject(s, h) != CKR_OK) _exit(24);
        if (n % 5 == 0) Login(s, CKU_SO, "wrong");  // a tries write as well
    }
}

TEST_F(KilledWriter, EveryTokenFileIsWholeAfterSigkill) {
    const int kTokens = 3;
    // Wrong SO logins use up tries, hence the large number; the check after the kill refills them
    // below 10.
    for (int i = 0; i < kTokens; ++i) AddToken("token-" + std::to_string(i), {.tries = 250});
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            WriteForever(kTokens, ready[1]);
        }
        // Without this the parent would hold a write end itself, and read would block forever if
        // the child died early instead of returning 0.
        close(ready[1]);
        char written = 0;
        ASSERT_EQ(read(ready[0], &written, 1), 1) << "the writer stopped before its first write";
        close(ready[0]);
        // Then anywhere in the next writes.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 80000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        for (int i = 0; i < kTokens; ++i) {
            Token t;
            std::string error;
            std::string path = PathOf("token-" + std::to_string(i));
            ASSERT_TRUE(ReadTokenFile(path, t, error)) << path << ": " << error;
            if (t.so && t.so->triesLeft < 10) {
                t.so->triesLeft = t.so->maxTries;  // keep the SO PIN usable across rounds
                ASSERT_TRUE(WriteTokenFile(path, t, error)) << error;
            }
        }
        Init();
        EXPECT_EQ(Slots().size(), static_cast<size_t>(kTokens)) << "round " << round;
        Fini();
    }
    size_t objects = 0;
    for (int i = 0; i < kTokens; ++i) {
        Token t;
        std::string error;
        ASSERT_TRUE(ReadTokenFile(PathOf("token-" + std::to_string(i)), t, error));
        objects += t.objects.size();
    }
    EXPECT_GT(objects, 0u) << "the writer never got to write";
}

}  // namespace
}  // namespace tavrin::test
