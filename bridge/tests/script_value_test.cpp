#include "bridge/script_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velanto::bridge {
namespace {

TEST(ScriptValue, ObjectKeepsInsertionOrderAndReplacesInPlace) {
    ScriptValue o = ScriptValue::Object();
    o.Set("b", ScriptValue::Number(1));
    o.Set("a", ScriptValue::Number(2));
    o.Set("b", ScriptValue::String("x"));
    ASSERT_EQ(o.AsObject().size(), 2u);
    EXPECT_EQ(o.AsObject()[0].first, "b");
    EXPECT_EQ(o.AsObject()[0].second.AsString(), "x");
    EXPECT_EQ(o.AsObject()[1].first, "a");
    ASSERT_NE(o.Get("a"), nullptr);
    EXPECT_EQ(o.Get("a")->AsNumber(), 2);
    EXPECT_EQ(o.Get("c"), nullptr);
}

TEST(ScriptValue, SlotIdsSurviveTheRoundTripUnsigned) {
    for (std::uint64_t slot : {0ull, 1ull, 4094ull, 145256926ull, 0x80000000ull, 0xFFFFFFFFull,
                               0x100000005ull, 1ull << 53}) {
        const ScriptValue v = SlotIdValue(slot);
        EXPECT_GE(v.AsNumber(), 0) << slot;
        EXPECT_EQ(SlotIdFrom(v), slot) << slot;
    }
}

TEST(ScriptValue, NonSlotValuesReadAsNoSlot) {
    constexpr auto kNone = std::numeric_limits<std::uint64_t>::max();
    for (const ScriptValue& v :
         {ScriptValue::Number(-1), ScriptValue::Number(1.5), ScriptValue::Number(std::nan("")),
          ScriptValue::Number(INFINITY), ScriptValue::Number(18446744073709551616.0),
          ScriptValue::String("3"), ScriptValue::Null(), ScriptValue()}) {
        EXPECT_EQ(SlotIdFrom(v), kNone);
    }
}

TEST(ScriptValue, IntegerArgumentsWrapLikeTheEngine) {
    struct Case {
        ScriptValue value;
        std::int32_t expected;
    };
    const Case cases[] = {
        {ScriptValue::Number(3.9), 3},
        {ScriptValue::Number(-3.9), -3},
        {ScriptValue::Number(2147483648.0), -2147483647 - 1},
        {ScriptValue::Number(4294967299.0), 3},
        {ScriptValue::Number(-1), -1},
        {ScriptValue::Number(std::nan("")), 0},
        {ScriptValue::Boolean(true), 1},
        {ScriptValue::String("7"), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(IntFrom(c.value), c.expected);
    EXPECT_TRUE(BoolFrom(ScriptValue::Boolean(true)));
    EXPECT_TRUE(BoolFrom(ScriptValue::Number(2)));
    EXPECT_FALSE(BoolFrom(ScriptValue::Number(0)));
    EXPECT_FALSE(BoolFrom(ScriptValue::String("true")));
    EXPECT_EQ(StringFrom(ScriptValue::Number(1)), "");
}

}  // namespace
}  // namespace velanto::bridge
