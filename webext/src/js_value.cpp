#include "js_value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "main_loop_runner.h"

namespace velanto::webext {

using bridge::ScriptValue;
using bridge::ScriptValueList;

namespace {

constexpr int kMaxDepth = 16;
// A sparse array can claim 2^32 - 1 elements; nothing the page passes needs more than this.
constexpr double kMaxElements = 65536;
// All values read for one conversion: arrays of arrays that share their elements would
// otherwise take exponential time within the depth limit.
constexpr long kMaxValues = 1 << 18;

void appendCodePoint(std::string& out, gunichar c) {
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
}

// The text of value with its code units checked against the page's own count: the engine's
// UTF-8 conversion keeps NULs but stops at a lone surrogate, which would cut a PIN short.
bool wholeText(JSCValue* value, std::string& text) {
    GBytes* converted = jsc_value_to_string_as_bytes(value);
    if (!converted) return false;
    gsize size = 0;
    auto* bytes = static_cast<char*>(g_bytes_unref_to_data(converted, &size));
    double units = 0;
    for (gsize i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // A four-byte sequence is a surrogate pair in the page's count.
        units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
    }
    // An empty text comes as no data at all.
    if (bytes != nullptr) {
        text.assign(bytes, size);
        // PINs and passwords pass through here.
        explicit_bzero(bytes, size);
        g_free(bytes);
    } else {
        text.clear();
    }
    // "length" is the string's own, fixed property: reading it runs no page code.
    g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
    return units == jsc_value_to_double(length);
}

// A text with a lone surrogate, through its JSON form, where JSON.stringify writes each one
// as a \u escape: those become U+FFFD, and the engine parses the rest back.
std::string textWithLoneSurrogates(JSCValue* value) {
    std::string text;
    char* json = jsc_value_to_json(value, 0);
    if (!json) return text;
    const std::size_t length = std::strlen(json);
    for (std::size_t i = 0; i + 5 < length; ++i) {
        if (json[i] != '\\') continue;
        ++i;  // the escaped character, which may be a backslash
        if (json[i] == 'u' && g_ascii_tolower(json[i + 1]) == 'd' &&
            g_ascii_xdigit_value(json[i + 2]) >= 8)
            std::memcpy(json + i + 1, "fffd", 4);
    }
    g_autoptr(JSCValue) parsed = jsc_value_new_from_json(jsc_value_get_context(value), json);
    explicit_bzero(json, length);
    g_free(json);
    if (parsed) wholeText(parsed, text);
    return text;
}

ScriptValue textFrom(JSCValue* value) {
    std::string text;
    if (!wholeText(value, text)) {
        explicit_bzero(text.data(), text.capacity());
        text = textWithLoneSurrogates(value);
    }
    ScriptValue converted = ScriptValue::String(text);
    explicit_bzero(text.data(), text.capacity());
    return converted;
}

void ignoreException(JSCContext*, JSCException*, gpointer) {}

// Reading members runs page code (getters, proxies). What it throws stays here, or the
// native function would seem to throw into the page. Each value's own context: a member
// may come from another frame.
class KeepExceptions {
  public:
    explicit KeepExceptions(JSCValue* value) : context_(jsc_value_get_context(value)) {
        jsc_context_push_exception_handler(context_, ignoreException, nullptr, nullptr);
    }
    ~KeepExceptions() {
        // Some engine calls (is-array, enumeration) leave what the page threw pending; the
        // next call that checks takes it. A number's conversion checks and runs no page code.
        g_autoptr(JSCValue) zero = jsc_value_new_number(context_, 0);
        jsc_value_to_double(zero);
        jsc_context_pop_exception_handler(context_);
    }
    KeepExceptions(const KeepExceptions&) = delete;
    KeepExceptions& operator=(const KeepExceptions&) = delete;

  private:
    JSCContext* context_;
};

ScriptValue fromJscAt(JSCValue* value, int depth, long& budget) {
    if (!value || --budget < 0 || jsc_value_is_undefined(value)) return ScriptValue::Undefined();
    if (jsc_value_is_null(value)) return ScriptValue::Null();
    if (jsc_value_is_boolean(value)) return ScriptValue::Boolean(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value)) return ScriptValue::Number(jsc_value_to_double(value));
    if (jsc_value_is_string(value)) return textFrom(value);
    if (jsc_value_is_function(value))
        return ScriptValue::Function(std::make_shared<JscFunction>(value));
    // A file the page read: its bytes at once, never element by element.
    if (jsc_value_is_typed_array(value) || jsc_value_is_array_buffer(value)) {
        const bool typed = jsc_value_is_typed_array(value);
        const gsize size =
            typed ? jsc_value_typed_array_get_size(value) : jsc_value_array_buffer_get_size(value);
        if (size > ScriptValue::kMaxBytes) return ScriptValue::Undefined();
        gsize ignored = 0;
        const auto* data = static_cast<const unsigned char*>(
            typed ? jsc_value_typed_array_get_data(value, &ignored)
                  : jsc_value_array_buffer_get_data(value, &ignored));
        return ScriptValue::Bytes(data ? std::vector<unsigned char>(data, data + size)
                                       : std::vector<unsigned char>());
    }
    if (depth >= kMaxDepth) return ScriptValue::Undefined();
    KeepExceptions keep(value);
    if (jsc_value_is_array(value)) {
        g_autoptr(JSCValue) lengthValue = jsc_value_object_get_property(value, "length");
        double length = std::min(jsc_value_to_double(lengthValue), kMaxElements);
        ScriptValue array = ScriptValue::Array();
        for (guint i = 0; i < length && budget > 0; ++i) {
            g_autoptr(JSCValue) element = jsc_value_object_get_property_at_index(value, i);
            array.Append(fromJscAt(element, depth + 1, budget));
        }
        return array;
    }
    if (jsc_value_is_object(value)) {
        ScriptValue object = ScriptValue::Object();
        g_auto(GStrv) names = jsc_value_object_enumerate_properties(value);
        for (char** name = names; name && *name && budget > 0; ++name) {
            g_autoptr(JSCValue) member = jsc_value_object_get_property(value, *name);
            object.Set(*name, fromJscAt(member, depth + 1, budget));
        }
        return object;
    }
    return ScriptValue::Undefined();  // symbols and the like carry nothing the bridge reads
}

// Invalid bytes would make the engine drop the whole text; they become U+FFFD, NULs stay.
JSCValue* newText(JSCContext* context, const std::string& text) {
    std::string valid;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* stop = nullptr;
        const bool whole = g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop);
        valid.append(p, static_cast<std::size_t>(stop - p));
        if (whole) break;
        if (*stop == '\0')
            valid.push_back('\0');
        else
            appendCodePoint(valid, 0xFFFD);
        p = stop + 1;
    }
    g_autoptr(GBytes) bytes = g_bytes_new_static(valid.data(), valid.size());
    return jsc_value_new_string_from_bytes(context, bytes);
}

}  // namespace

ScriptValue fromJsc(JSCValue* value) {
    long budget = kMaxValues;
    return fromJscAt(value, 0, budget);
}

void wipeText(ScriptValue& value) {
    // The value is ours, so its texts may be overwritten in place.
    if (value.IsString()) {
        auto& text = const_cast<std::string&>(value.AsString());
        explicit_bzero(text.data(), text.size());
    } else if (value.IsArray()) {
        wipeTexts(const_cast<ScriptValueList&>(value.AsArray()));
    } else if (value.IsObject()) {
        for (auto& member : const_cast<std::vector<ScriptValue::Member>&>(value.AsObject()))
            wipeText(member.second);
    }
}

void wipeTexts(ScriptValueList& values) {
    for (ScriptValue& value : values) wipeText(value);
}

JSCValue* toJsc(const ScriptValue& value, JSCContext* context) {
    switch (value.type()) {
        case ScriptValue::Type::Undefined:
            break;
        case ScriptValue::Type::Null:
            return jsc_value_new_null(context);
        case ScriptValue::Type::Boolean:
            return jsc_value_new_boolean(context, value.AsBool());
        case ScriptValue::Type::Number:
            return jsc_value_new_number(context, value.AsNumber());
        case ScriptValue::Type::String:
            return newText(context, value.AsString());
        case ScriptValue::Type::Array: {
            JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
            guint index = 0;
            for (const ScriptValue& element : value.AsArray()) {
                g_autoptr(JSCValue) item = toJsc(element, context);
                jsc_value_object_set_property_at_index(array, index++, item);
            }
            return array;
        }
        case ScriptValue::Type::Object: {
            JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
            for (const auto& [key, member] : value.AsObject()) {
                g_autoptr(JSCValue) item = toJsc(member, context);
                jsc_value_object_set_property(object, key.c_str(), item);
            }
            return object;
        }
        case ScriptValue::Type::Function: {
            auto* function = dynamic_cast<JscFunction*>(value.AsFunction().get());
            if (function && jsc_value_get_context(function->value()) == context)
                return static_cast<JSCValue*>(g_object_ref(function->value()));
            break;
        }
        case ScriptValue::Type::Bytes:
            break;  // nothing the page is handed
    }
    return jsc_value_new_undefined(context);
}

JscFunction::JscFunction(JSCValue* function)
    : function_(static_cast<JSCValue*>(g_object_ref(function))),
      owner_(g_main_context_ref_thread_default()) {}

JscFunction::~JscFunction() {
    releaseOnOwner(owner_, [function = function_] { g_object_unref(function); });
    g_main_context_unref(owner_);
}

JSCValue* JscFunction::invoke(const ScriptValueList& arguments) {
    JSCContext* context = jsc_value_get_context(function_);
    std::vector<JSCValue*> values;
    values.reserve(arguments.size());
    for (const ScriptValue& argument : arguments) values.push_back(toJsc(argument, context));
    JSCValue* result = jsc_value_function_callv(function_, static_cast<guint>(values.size()),
                                                values.empty() ? nullptr : values.data());
    for (JSCValue* v : values) g_object_unref(v);

    if (JSCException* exception = jsc_context_get_exception(context)) {
        // As an uncaught exception in a page callback: reported, and the caller carries on.
        g_autofree char* report = jsc_exception_report(exception);
        std::fprintf(stderr, "velanto-webext: exception in a page callback: %s\n", report);
        jsc_context_clear_exception(context);
        g_clear_object(&result);
    }
    return result;
}

ScriptValue JscFunction::Call(const ScriptValueList& arguments) {
    g_autoptr(JSCValue) result = invoke(arguments);
    return result ? fromJsc(result) : ScriptValue();
}

void JscFunction::Notify(const ScriptValueList& arguments) {
    if (JSCValue* result = invoke(arguments)) g_object_unref(result);
}

}  // namespace velanto::webext
