// The web extension's page-value conversion on arbitrary JSON: the page's value into the
// engine-neutral form and back. Once converted, a value comes back unchanged.
#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "js_value.h"

namespace {

std::string RoundTrip(JSCContext* context, const std::string& json, bool* parsed) {
    g_autoptr(JSCValue) value = jsc_value_new_from_json(context, json.c_str());
    const bool thrown = jsc_context_get_exception(context) != nullptr;
    jsc_context_clear_exception(context);
    *parsed = value != nullptr && !thrown;
    if (!*parsed) return {};
    velanto::bridge::ScriptValue converted = velanto::webext::fromJsc(value);
    g_autoptr(JSCValue) back = velanto::webext::toJsc(converted, context);
    char* text = jsc_value_to_json(back, 0);
    std::string result = text != nullptr ? text : "(none)";
    g_free(text);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static JSCVirtualMachine* machine = jsc_virtual_machine_new();
    static JSCContext* context = jsc_context_new_with_virtual_machine(machine);
    const std::string json(reinterpret_cast<const char*>(data), size);
    if (json.find('\0') != std::string::npos) return 0;  // the engine reads a C text
    bool parsed = false;
    const std::string once = RoundTrip(context, json, &parsed);
    if (!parsed || once == "(none)") return 0;
    bool again = false;
    const std::string twice = RoundTrip(context, once, &again);
    if (!again || twice != once) __builtin_trap();
    return 0;
}
