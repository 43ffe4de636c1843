// Conversions between JavaScriptCore values and the bridge's values, in a plain
// JavaScriptCore context (no page needed).
#include "js_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "main_loop_runner.h"

using velanto::bridge::BoolFrom;
using velanto::bridge::IntFrom;
using velanto::bridge::ScriptValue;
using velanto::bridge::ScriptValueList;
using velanto::bridge::StringFrom;
using velanto::webext::fromJsc;
using velanto::webext::JscFunction;
using velanto::webext::MainLoopTaskRunner;
using velanto::webext::toJsc;
using velanto::webext::wipeTexts;
using namespace std::string_literals;

namespace {

class JsValueTest : public ::testing::Test {
  protected:
    void SetUp() override { context_ = jsc_context_new(); }
    void TearDown() override { g_object_unref(context_); }

    JSCValue* eval(const char* code) { return jsc_context_evaluate(context_, code, -1); }

    // Passes value to the script as `v` and answers what `expression` gives.
    std::string check(const ScriptValue& value, const char* expression) {
        g_autoptr(JSCValue) v = toJsc(value, context_);
        jsc_context_set_value(context_, "v", v);
        g_autoptr(JSCValue) result = eval(expression);
        g_autofree char* text = jsc_value_to_string(result);
        return text;
    }

    JSCContext* context_ = nullptr;
};

TEST_F(JsValueTest, LargeUnsignedNumbersCrossBothWaysWithoutLoss) {
    // Slot ids of real modules pass 2^31; every id up to 2^53 must survive.
    for (double id : {2147483648.0, 4294967296.0 + 5, 9007199254740992.0}) {
        g_autoptr(JSCValue) number = jsc_value_new_number(context_, id);
        EXPECT_EQ(fromJsc(number).AsNumber(), id);
        EXPECT_EQ(check(ScriptValue::Number(id), "typeof v + ':' + (v === Number(v.toString()))"),
                  "number:true");
    }
    EXPECT_EQ(check(ScriptValue::Number(9007199254740992.0), "v === 2**53"), "true");
    EXPECT_EQ(check(ScriptValue::Number(-1), "v"), "-1");
}

TEST_F(JsValueTest, ObjectsKeepKeyOrderAndNestedValues) {
    ScriptValue inner = ScriptValue::Array();
    inner.Append(ScriptValue::Number(128));
    inner.Append(ScriptValue::String("Zertifikate-ÄÖÜ-証明書"));
    ScriptValue object = ScriptValue::Object();
    object.Set("tokenName", ScriptValue::String("Demo"));
    object.Set("hasUserPIN", ScriptValue::Boolean(true));
    object.Set("serialNumber", inner);
    object.Set("absent", ScriptValue::Null());
    object.Set("tokenName", ScriptValue::String("Replaced"));  // keeps its place

    EXPECT_EQ(check(object, "Object.keys(v).join(',')"),
              "tokenName,hasUserPIN,serialNumber,absent");
    EXPECT_EQ(check(object, "JSON.stringify(v)"),
              "{\"tokenName\":\"Replaced\",\"hasUserPIN\":true,"
              "\"serialNumber\":[128,\"Zertifikate-ÄÖÜ-証明書\"],\"absent\":null}");
    EXPECT_EQ(check(object, "Array.isArray(v.serialNumber)"), "true");
    EXPECT_EQ(check(ScriptValue::Array(), "Array.isArray(v) && v.length === 0"), "true");
    EXPECT_EQ(check(ScriptValue::Undefined(), "v === undefined"), "true");
}

TEST_F(JsValueTest, PageValuesArriveWithTheirTypes) {
    g_autoptr(JSCValue) value =
        eval("({b: 1.5, a: 'Ä', c: [true, null, undefined], f: function () {}})");
    ScriptValue converted = fromJsc(value);
    ASSERT_TRUE(converted.IsObject());
    const auto& members = converted.AsObject();
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[0].second.AsNumber(), 1.5);
    EXPECT_EQ(members[1].second.AsString(), "Ä");
    const auto& list = members[2].second.AsArray();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].AsBool());
    EXPECT_TRUE(list[1].IsNull());
    EXPECT_TRUE(list[2].IsUndefined());
    EXPECT_TRUE(members[3].second.IsFunction());

    g_autoptr(JSCValue) cyclic = eval("var o = {}; o.self = o; o");
    EXPECT_TRUE(fromJsc(cyclic).IsObject());  // ends instead of recursing without bound
    g_autoptr(JSCValue) sparse = eval("var a = []; a[4294967294] = 1; a");
    EXPECT_EQ(fromJsc(sparse).AsArray().size(), 65536u);  // bounded, not four billion reads
}

TEST_F(JsValueTest, EveryKindOfPageValueReadsAsTheDispatcherExpects) {
    using Type = ScriptValue::Type;
    struct Case {
        const char* code;
        Type type;
        std::string text;
        std::int32_t integer;
        bool flag;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"undefined", Type::Undefined, "", 0, false},
        {"null", Type::Null, "", 0, false},
        {"true", Type::Boolean, "", 1, true},
        {"-0", Type::Number, "", 0, false},
        {"NaN", Type::Number, "", 0, false},
        {"-Infinity", Type::Number, "", 0, true},
        {"2**31", Type::Number, "", INT32_MIN, true},
        {"1e300", Type::Number, "", 0, true},
        {"-1.9", Type::Number, "", -1, true},
        // Texts come whole: a NUL or a lone surrogate must not cut a PIN short.
        {"'12\\u00003'", Type::String, std::string{'1', '2', '\0', '3'}, 0, false},
        {"'ab\\uD800cd'", Type::String, "ab" + replacement + "cd", 0, false},
        {"'\\uDC00x\\uD83D'", Type::String, replacement + "x" + replacement, 0, false},
        {"'\\uD83D\\uDE00 \u00c4'", Type::String, "\xF0\x9F\x98\x80 \xC3\x84", 0, false},
        {"'\\u0000\\uD800\\uD83D\\uDE00'", Type::String, "\0"s + replacement + "\xF0\x9F\x98\x80",
         0, false},
        {"'\"\\\\/\\n\\t\\u0001'", Type::String, "\"\\/\n\t\x01", 0, false},
        {"'\\\\uD800\\uD800\\n'", Type::String, "\\uD800" + replacement + "\n", 0, false},
        {"''", Type::String, "", 0, false},
        {"Symbol('s')", Type::Undefined, "", 0, false},
        {"10n", Type::Undefined, "", 0, false},
        {"new String('7')", Type::Object, "", 0, false},
        {"[7]", Type::Array, "", 0, false},
        {"(function () {})", Type::Function, "", 0, false},
    };
    for (const Case& c : cases) {
        g_autoptr(JSCValue) value = eval(c.code);
        ScriptValue converted = fromJsc(value);
        EXPECT_EQ(converted.type(), c.type) << c.code;
        EXPECT_EQ(StringFrom(converted), c.text) << c.code;
        EXPECT_EQ(IntFrom(converted), c.integer) << c.code;
        EXPECT_EQ(BoolFrom(converted), c.flag) << c.code;
    }
}

TEST_F(JsValueTest, TheEnginesTextConversionStopsAtALoneSurrogate) {
    // Why such a text is read through its JSON form instead.
    g_autoptr(JSCValue) value = eval("'ab\\uD800cd'");
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    EXPECT_EQ(g_bytes_get_size(bytes), 2u);
    EXPECT_EQ(fromJsc(value).AsString(),
              "ab\xEF\xBF\xBD"
              "cd");
}

TEST_F(JsValueTest, NativeTextsReachThePageWhole) {
    struct Case {
        std::string text;
        const char* expected;  // JSON of what the page sees
    };
    const Case cases[] = {
        {"Zertifikate-\xC3\x84\xC3\x96", "\"Zertifikate-\xC3\x84\xC3\x96\""},
        {"Lab\xFF"
         "el",
         "\"Lab\xEF\xBF\xBD"
         "el\""},  // a label in another encoding
        {"a\0b"s, "\"a\\u0000b\""},
        {"", "\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(ScriptValue::String(c.text), "JSON.stringify(v)"), c.expected) << c.text;
}

// A native function that converts its arguments as the installed functions do.
JSCValue* convertArguments(GPtrArray* arguments, gpointer) {
    for (guint i = 0; i < arguments->len; ++i)
        fromJsc(static_cast<JSCValue*>(g_ptr_array_index(arguments, i)));
    return jsc_value_new_number(jsc_context_get_current(), arguments->len);
}

TEST_F(JsValueTest, ArgumentsWhoseMembersThrowDoNotMakeTheNativeCallThrow) {
    g_autoptr(JSCValue) native = jsc_value_new_function_variadic(
        context_, "native", G_CALLBACK(convertArguments), nullptr, nullptr, JSC_TYPE_VALUE);
    jsc_context_set_value(context_, "native", native);
    const char* arguments[] = {
        "{get pin() { throw new Error('getter'); }}",
        "[1, {get x() { throw 2; }}]",
        "new Proxy({}, {ownKeys() { throw new Error('trap'); }})",
        "(() => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; })()",
        "[{inner: foreign}]",
    };
    // A member from another frame's context.
    JSCContext* other =
        jsc_context_new_with_virtual_machine(jsc_context_get_virtual_machine(context_));
    g_autoptr(JSCValue) foreign = jsc_context_evaluate(other, "({get x() { throw 3; }})", -1);
    jsc_context_set_value(context_, "foreign", foreign);
    for (const char* argument : arguments) {
        std::string code = "try { native(" + std::string(argument) +
                           ") === 1 ? 'answered' : 'wrong count' } "
                           "catch (e) { 'threw ' + e }";
        g_autoptr(JSCValue) result = eval(code.c_str());
        g_autofree char* text = jsc_value_to_string(result);
        EXPECT_STREQ(text, "answered") << argument;
        EXPECT_EQ(jsc_context_get_exception(context_), nullptr) << argument;
        EXPECT_EQ(jsc_context_get_exception(other), nullptr) << argument;
    }
    g_object_unref(other);
}

TEST_F(JsValueTest, ValuesThatShareTheirElementsConvertInBoundedTime) {
    // Ten to the thirteenth elements as seen from the top, within the depth limit.
    g_autoptr(JSCValue) shared =
        eval("var a = Array(10).fill(0); for (let i = 0; i < 12; i++) a = Array(10).fill(a); a");
    const auto start = std::chrono::steady_clock::now();
    ScriptValue converted = fromJsc(shared);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(converted.IsArray());
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(WipeTextsTest, EveryTextOfTheArgumentsIsOverwritten) {
    ScriptValue nested = ScriptValue::Array();
    nested.Append(ScriptValue::String("87654321"));
    ScriptValue object = ScriptValue::Object();
    object.Set("password", ScriptValue::String("a rather long password of the PKCS#12 file"));
    ScriptValueList arguments = {ScriptValue::Number(3), ScriptValue::String("123456"), nested,
                                 object};
    wipeTexts(arguments);
    const auto zeroed = [](const ScriptValue& v, std::size_t length) {
        return v.AsString() == std::string(length, '\0');
    };
    EXPECT_EQ(arguments[0].AsNumber(), 3);
    EXPECT_TRUE(zeroed(arguments[1], 6));
    EXPECT_TRUE(zeroed(arguments[2].AsArray()[0], 8));
    EXPECT_TRUE(zeroed(*arguments[3].Get("password"), 42));
}

TEST_F(JsValueTest, HeldFunctionIsCalledLaterWithArguments) {
    ScriptValue held;
    {
        g_autoptr(JSCValue) function = eval(
            "var calls = []; (function (code, data) { calls.push([code, data]); "
            "return code + 1; })");
        held = fromJsc(function);
    }
    // The page's own reference is gone; the garbage this makes must not take the function.
    g_autoptr(JSCValue) churn =
        eval("calls.length = 0; for (let i = 0; i < 300000; i++) ({i, s: 'x' + i}); 0");
    ASSERT_TRUE(held.IsFunction());
    ScriptValue data = ScriptValue::Object();
    data.Set("slotID", ScriptValue::Number(4294967301.0));
    ScriptValue result = held.AsFunction()->Call({ScriptValue::Number(0), data});
    EXPECT_EQ(result.AsNumber(), 1);
    g_autoptr(JSCValue) calls = eval("JSON.stringify(calls)");
    g_autofree char* text = jsc_value_to_string(calls);
    EXPECT_STREQ(text, "[[0,{\"slotID\":4294967301}]]");

    // Handing the function back gives the page the very same function.
    g_autoptr(JSCValue) back = toJsc(held, context_);
    jsc_context_set_value(context_, "sameFn", back);
    g_autoptr(JSCValue) same = eval("typeof sameFn === 'function' && sameFn(41) === 42");
    EXPECT_TRUE(jsc_value_to_boolean(same));
}

TEST_F(JsValueTest, NotifiedFunctionsAnswerIsNotRead) {
    g_autoptr(JSCValue) function =
        eval("var reads = 0; (function () { return {get code() { return ++reads; }}; })");
    ScriptValue held = fromJsc(function);
    held.AsFunction()->Notify({});
    g_autoptr(JSCValue) notified = eval("reads");
    EXPECT_EQ(jsc_value_to_int32(notified), 0);
    held.AsFunction()->Call({});
    g_autoptr(JSCValue) called = eval("reads");
    EXPECT_EQ(jsc_value_to_int32(called), 1);
}

TEST_F(JsValueTest, ThrowingCallbackAnswersUndefinedAndLeavesNoException) {
    g_autoptr(JSCValue) function = eval("(function () { throw new Error('page fault'); })");
    ScriptValue held = fromJsc(function);
    EXPECT_TRUE(held.AsFunction()->Call({}).IsUndefined());
    EXPECT_EQ(jsc_context_get_exception(context_), nullptr);
    g_autoptr(JSCValue) after = eval("1 + 1");
    EXPECT_EQ(jsc_value_to_int32(after), 2);
}

void recordFinalizingThread(gpointer data, GObject*) {
    *static_cast<std::thread::id*>(data) = std::this_thread::get_id();
}

struct OffThreadRelease {
    ScriptValue held;
    GMainLoop* loop;
    std::thread other;
};

TEST_F(JsValueTest, FunctionReleasedOnAnotherThreadIsDroppedOnTheMainLoop) {
    std::thread::id finalizedOn;
    OffThreadRelease run{ScriptValue(), g_main_loop_new(nullptr, FALSE), {}};
    {
        g_autoptr(JSCValue) function = eval("(function () {})");
        g_object_weak_ref(G_OBJECT(function), recordFinalizingThread, &finalizedOn);
        run.held = fromJsc(function);
    }
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* r = static_cast<OffThreadRelease*>(data);
            r->other = std::thread([r] {
                r->held = ScriptValue();  // the last owner lets go off the main thread
                g_idle_add(
                    [](gpointer loop) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(loop));
                        return G_SOURCE_REMOVE;
                    },
                    r->loop);
            });
            return G_SOURCE_REMOVE;
        },
        &run);
    g_main_loop_run(run.loop);
    run.other.join();
    g_main_loop_unref(run.loop);
    EXPECT_EQ(finalizedOn, std::this_thread::get_id());
}

TEST(MainLoopTaskRunnerTest, TasksFromOtherThreadsRunInOrderOnTheLoopThread) {
    GMainContext* context = g_main_context_new();
    auto runner = std::make_shared<MainLoopTaskRunner>(context);
    std::vector<int> order;
    std::atomic<bool> wrongThread{false};
    const auto loopThread = std::this_thread::get_id();
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i)
            runner->PostTask([&, i] {
                if (std::this_thread::get_id() != loopThread) wrongThread = true;
                order.push_back(i);
            });
    });
    poster.join();
    // Posting from the loop's own thread queues too: the caller is never re-entered.
    bool ranInline = true;
    runner->PostTask([&] { ranInline = false; });
    EXPECT_TRUE(ranInline);

    for (int spins = 0; order.size() < 5 && spins < 1000; ++spins)
        g_main_context_iteration(context, FALSE);
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(wrongThread);
    EXPECT_FALSE(ranInline);
    runner.reset();
    g_main_context_unref(context);
}

}  // namespace
