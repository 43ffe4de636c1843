// Conversions between JavaScriptCore values and the bridge's values, in a plain
// JavaScriptCore context (no page needed).
#include "js_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "main_loop_runner.h"

using velanto::bridge::ScriptValue;
using velanto::webext::fromJsc;
using velanto::webext::JscFunction;
using velanto::webext::MainLoopTaskRunner;
using velanto::webext::toJsc;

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
