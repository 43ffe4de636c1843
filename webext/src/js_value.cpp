#include "js_value.h"

#include <algorithm>
#include <cstdio>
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

ScriptValue fromJscAt(JSCValue* value, int depth) {
    if (!value || jsc_value_is_undefined(value)) return ScriptValue::Undefined();
    if (jsc_value_is_null(value)) return ScriptValue::Null();
    if (jsc_value_is_boolean(value)) return ScriptValue::Boolean(jsc_value_to_boolean(value));
    if (jsc_value_is_number(value)) return ScriptValue::Number(jsc_value_to_double(value));
    if (jsc_value_is_string(value)) {
        g_autofree char* text = jsc_value_to_string(value);
        return ScriptValue::String(text ? text : "");
    }
    if (jsc_value_is_function(value))
        return ScriptValue::Function(std::make_shared<JscFunction>(value));
    if (depth >= kMaxDepth) return ScriptValue::Undefined();
    if (jsc_value_is_array(value)) {
        g_autoptr(JSCValue) lengthValue = jsc_value_object_get_property(value, "length");
        double length = std::min(jsc_value_to_double(lengthValue), kMaxElements);
        ScriptValue array = ScriptValue::Array();
        for (guint i = 0; i < length; ++i) {
            g_autoptr(JSCValue) element = jsc_value_object_get_property_at_index(value, i);
            array.Append(fromJscAt(element, depth + 1));
        }
        return array;
    }
    if (jsc_value_is_object(value)) {
        ScriptValue object = ScriptValue::Object();
        g_auto(GStrv) names = jsc_value_object_enumerate_properties(value);
        for (char** name = names; name && *name; ++name) {
            g_autoptr(JSCValue) member = jsc_value_object_get_property(value, *name);
            object.Set(*name, fromJscAt(member, depth + 1));
        }
        return object;
    }
    return ScriptValue::Undefined();  // symbols and the like carry nothing the bridge reads
}

}  // namespace

ScriptValue fromJsc(JSCValue* value) {
    return fromJscAt(value, 0);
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
            return jsc_value_new_string(context, value.AsString().c_str());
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

ScriptValue JscFunction::Call(const ScriptValueList& arguments) {
    JSCContext* context = jsc_value_get_context(function_);
    std::vector<JSCValue*> values;
    values.reserve(arguments.size());
    for (const ScriptValue& argument : arguments) values.push_back(toJsc(argument, context));
    JSCValue* result = jsc_value_function_callv(function_, static_cast<guint>(values.size()),
                                                values.empty() ? nullptr : values.data());
    for (JSCValue* v : values) g_object_unref(v);

    ScriptValue answer;
    if (JSCException* exception = jsc_context_get_exception(context)) {
        // As an uncaught exception in a page callback: reported, and the caller carries on.
        g_autofree char* report = jsc_exception_report(exception);
        std::fprintf(stderr, "velanto-webext: exception in a page callback: %s\n", report);
        jsc_context_clear_exception(context);
    } else {
        answer = fromJsc(result);
    }
    if (result) g_object_unref(result);
    return answer;
}

}  // namespace velanto::webext
