// Shared pieces of the card layer's tests: temporary folders, the
// configuration file that points the layer at a module, and the steering
// functions of the recording fake module.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cardlayer/zemlor.h"
#include "test_support/temp_folder.h"

namespace cardtest {

// Writes `text` as the layer's configuration and points BN_LIBCONF at it.
inline void useConfig(const std::string& file, const std::string& text) {
    std::ofstream(file) << text;
    setenv("BN_LIBCONF", file.c_str(), 1);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The recording fake module, opened a second time by the test so that the
// test can steer it; dlopen hands back the instance that the layer uses.
class FakeModule {
  public:
    FakeModule() {
        handle_ = dlopen(CARDLAYER_FAKE_MODULE, RTLD_NOW);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        bind(reset, "fake_reset");
        bind(addSlot, "fake_add_slot");
        bind(setLabel, "fake_set_label");
        bind(setPresent, "fake_set_present");
        bind(setManufacturer, "fake_set_manufacturer");
        bind(setSessionSlot, "fake_set_session_slot");
        bind(setAnswer, "fake_set_answer");
        bind(setDelay, "fake_set_delay");
        bind(setValue, "fake_set_value");
        bind(getValue, "fake_get_value");
        bind(setCantLock, "fake_set_cant_lock");
        bind(setWait, "fake_set_wait");
        bind(postEvent, "fake_post_event");
        bind(waitersInside, "fake_waiters_inside");
        bind(callText, "fake_calls");
        bind(clearCalls, "fake_clear_calls");
        reset();
    }
    ~FakeModule() { dlclose(handle_); }

    std::vector<std::string> calls() { return lines(callText()); }
    void setValue64(CK_SLOT_ID slot, CK_ULONG type, uint64_t value) {
        setValue(slot, type, &value, sizeof value);
    }
    void setByte(CK_SLOT_ID slot, CK_ULONG type, uint8_t value) { setValue(slot, type, &value, 1); }

    void (*reset)();
    void (*addSlot)(CK_SLOT_ID, const char*, const char*, const char*, CK_FLAGS, int, int, int);
    void (*setLabel)(CK_SLOT_ID, const char*);
    void (*setPresent)(CK_SLOT_ID, int);
    void (*setManufacturer)(const char*);
    void (*setSessionSlot)(CK_SESSION_HANDLE, CK_SLOT_ID);
    void (*setAnswer)(const char*, CK_RV);
    void (*setDelay)(const char*, int);
    void (*setValue)(CK_SLOT_ID, CK_ULONG, const void*, CK_ULONG);
    int (*getValue)(CK_SLOT_ID, CK_ULONG, void*, CK_ULONG);
    void (*setCantLock)(int);
    void (*setWait)(int, int);
    void (*postEvent)(CK_SLOT_ID);
    int (*waitersInside)();
    const char* (*callText)();
    void (*clearCalls)();

  private:
    template <typename F>
    void bind(F& target, const char* name) {
        target = reinterpret_cast<F>(dlsym(handle_, name));
        if (target == nullptr) throw std::runtime_error(name);
    }
    void* handle_;
};

// The layer loaded with the fake module through the "module" key.
class FakeModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        useConfig(dir.file("libconf"), std::string("module: ") + CARDLAYER_FAKE_MODULE + "\n");
    }
    void TearDown() override {
        zemlor_fini();
        unsetenv("BN_LIBCONF");
    }
    // Loads the layer over the slots set up so far and forgets the calls of loading.
    void load() {
        ASSERT_EQ(zemlor_init(), CKR_OK);
        fake.clearCalls();
    }

    TempFolder dir;
    FakeModule fake;
};

}  // namespace cardtest

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace cardtest {

// Runs a program (looked up in PATH) with its output silenced; its exit status.
inline int runTool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace cardtest
