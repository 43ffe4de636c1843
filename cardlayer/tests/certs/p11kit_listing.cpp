// Loads the layer's default module choice and reports what a user would see:
// the module chosen, every slot, and for each "label=PIN" argument the login
// and the number of listed items. Run by the tests as another user, since
// p11-kit reads no per-user module configuration for root.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cardlayer/zemlor.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> pins;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::size_t equals = arg.find('=');
        if (equals != std::string::npos) pins[arg.substr(0, equals)] = arg.substr(equals + 1);
    }
    char module[128] = {};
    zemlor_chooseModule(module, sizeof module);
    std::printf("module %s\n", module);
    CK_RV rv = zemlor_init();
    std::printf("init %lu\n", rv);
    if (rv != CKR_OK) return 1;

    int32_t count = 0;
    zemlor_getReaderList(&count, nullptr);
    std::vector<SlotEntry> slots(count > 0 ? count : 1);
    rv = zemlor_getReaderList(&count, slots.data());
    std::printf("slots %d %lu\n", count, rv);
    slots.resize(count > 0 ? count : 0);
    for (const SlotEntry& slot : slots) {
        std::string label(slot.tokenName, strnlen(slot.tokenName, 32));
        std::printf("token %s initialized=%d\n", label.c_str(), slot.tokenInitialized ? 1 : 0);
        auto pin = pins.find(label);
        if (pin == pins.end()) continue;
        uint64_t tries = 0;
        std::printf("login %s %lu\n", label.c_str(),
                    zemlor_login(slot.slotID, pin->second.c_str(), CKU_USER, &tries));
        CK_ULONG items = 0;
        rv = zemlor_GetCertificatesAttribute(slot.slotID, nullptr, &items);
        std::printf("items %s %lu %lu\n", label.c_str(), items, rv);
        zemlor_logout(slot.slotID);
    }
    return zemlor_fini() == CKR_OK ? 0 : 1;
}
