// Test client of the module: loads it like a real application and makes token files.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pin.h"
#include "tavrin/tavrin_ext.h"
#include "token_file.h"

namespace tavrin::test {

inline TAVRIN_FUNCTION_LIST* Module() {
    static TAVRIN_FUNCTION_LIST* list = [] {
        void* handle = dlopen(TAVRIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << dlerror();
            return static_cast<TAVRIN_FUNCTION_LIST*>(nullptr);
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR fl = nullptr;
        if (!get || get(&fl) != CKR_OK) return static_cast<TAVRIN_FUNCTION_LIST*>(nullptr);
        return reinterpret_cast<TAVRIN_FUNCTION_LIST*>(fl);
    }();
    return list;
}

inline CK_FUNCTION_LIST& P11() {
    return Module()->standard;
}

struct TokenOptions {
    std::string label = "Test Token";
    std::string userPin = "1234";
    std::string soPin = "87654321";  // empty: no admin PIN
    std::string signPin;             // empty: no sign PIN
    uint32_t tries = 3;
    std::optional<PolicyRecord> userPolicy, soPolicy, signPolicy;
    bool loginRequired = true, pinpad = false, bio = false;
};

inline Pin PinOf(const std::string& value, uint32_t tries, std::optional<PolicyRecord> policy) {
    return MakePin(reinterpret_cast<const uint8_t*>(value.data()), value.size(), tries, policy);
}

inline Token MakeToken(const TokenOptions& options) {
    Token t;
    t.label = options.label;
    t.serial = "0123456789ABCDEF";
    t.loginRequired = options.loginRequired;
    t.pinpad = options.pinpad;
    t.bio = options.bio;
    t.user = PinOf(options.userPin, options.tries, options.userPolicy);
    if (!options.soPin.empty()) t.so = PinOf(options.soPin, options.tries, options.soPolicy);
    if (!options.signPin.empty())
        t.sign = PinOf(options.signPin, options.tries, options.signPolicy);
    return t;
}

inline unsigned long CardValue(CK_SLOT_ID slot, CK_ULONG type, CK_RV* rv = nullptr) {
    CK_ULONG value = 0, len = sizeof value;
    CK_RV r = Module()->GetCardValue(slot, type, &len, &value);
    if (rv) *rv = r;
    return value;
}

inline CK_RV SetCardValue(CK_SLOT_ID slot, CK_ULONG type, uint8_t byte) {
    return Module()->SetCardValue(slot, type, 1, &byte);
}

inline CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE type, const std::string& pin) {
    return P11().C_Login(s, type, (CK_UTF8CHAR_PTR)pin.data(), pin.size());
}

inline CK_RV SetPin(CK_SESSION_HANDLE s, const std::string& old, const std::string& fresh) {
    return P11().C_SetPIN(s, (CK_UTF8CHAR_PTR)old.data(), old.size(), (CK_UTF8CHAR_PTR)fresh.data(),
                          fresh.size());
}

inline CK_RV InitPin(CK_SESSION_HANDLE s, const std::string& fresh) {
    return P11().C_InitPIN(s, (CK_UTF8CHAR_PTR)fresh.data(), fresh.size());
}

// A private token folder per test; the module reads it at C_Initialize.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(Module(), nullptr);
        char tmpl[] = "/tmp/tavrin-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("TAVRIN_TOKEN_DIR", dir_.c_str(), 1);
        unsetenv("TAVRIN_DELAY_MS");
    }
    void TearDown() override {
        if (initialized_) P11().C_Finalize(nullptr);
        std::filesystem::remove_all(dir_);
    }

    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    void WriteToken(const std::string& name, const Token& t) {
        std::string error;
        ASSERT_TRUE(WriteTokenFile(PathOf(name), t, error)) << error;
    }
    void AddToken(const std::string& name, const TokenOptions& options = {}) {
        WriteToken(name, MakeToken(options));
    }

    void Init() {
        ASSERT_EQ(P11().C_Initialize(nullptr), CKR_OK);
        initialized_ = true;
    }
    void Fini() {
        ASSERT_EQ(P11().C_Finalize(nullptr), CKR_OK);
        initialized_ = false;
    }

    std::vector<CK_SLOT_ID> Slots(bool present = true) {
        CK_ULONG n = 0;
        EXPECT_EQ(P11().C_GetSlotList(present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        EXPECT_EQ(P11().C_GetSlotList(present, ids.data(), &n), CKR_OK);
        ids.resize(n);
        return ids;
    }

    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool rw = true) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(P11().C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr,
                                      nullptr, &h),
                  CKR_OK);
        return h;
    }

    CK_FLAGS Flags(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(P11().C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags;
    }

    std::string dir_;
    bool initialized_ = false;
};

}  // namespace tavrin::test
