/*
 * Holds a script value as a type tag plus a variant, so bridge code can build and read page values
 * without the script engine's own types. The static makers set tag and data together, and the As
 * readers check the tag before they open the variant. A reader asked for the wrong type returns a
 * neutral value instead of failing. The free functions at the end convert page arguments to native
 * slots, integers, flags and text, with their own rules for unsuitable input.
 */
#include "bridge/script_value.h"

#include <cmath>
#include <limits>

namespace velanto::bridge {

void ScriptFunction::Notify(const ScriptValueList& arguments) {
    // A plain Call; whatever it may return goes no further.
    Call(arguments);
}

// Only the tag is set; data_ keeps its default, and no reader opens it for this type.
ScriptValue ScriptValue::Null() {
    ScriptValue v;
    v.type_ = Type::Null;
    return v;
}

ScriptValue ScriptValue::Boolean(bool value) {
    ScriptValue v;
    v.type_ = Type::Boolean;
    v.data_ = value;
    return v;
}

ScriptValue ScriptValue::Number(double value) {
    ScriptValue v;
    v.type_ = Type::Number;
    v.data_ = value;
    return v;
}

ScriptValue ScriptValue::String(std::string utf8) {
    ScriptValue v;
    v.type_ = Type::String;
    v.data_ = std::move(utf8);
    return v;
}

ScriptValue ScriptValue::Array(ScriptValueList elements) {
    ScriptValue v;
    v.type_ = Type::Array;
    v.data_ = std::move(elements);
    return v;
}

ScriptValue ScriptValue::Object() {
    ScriptValue v;
    v.type_ = Type::Object;
    // The empty member list must be stored here, because Set and AsObject open the variant as this
    // type once the tag says Object; another content would make std::get throw.
    v.data_ = std::vector<Member>();
    return v;
}

ScriptValue ScriptValue::Function(std::shared_ptr<ScriptFunction> function) {
    // An empty pointer becomes Null, so a value tagged Function holds a callable one when made
    // here.
    if (!function) return Null();
    ScriptValue v;
    v.type_ = Type::Function;
    v.data_ = std::move(function);
    return v;
}

ScriptValue ScriptValue::Bytes(std::vector<unsigned char> bytes) {
    ScriptValue v;
    v.type_ = Type::Bytes;
    v.data_ = std::move(bytes);
    return v;
}

bool ScriptValue::AsBool() const {
    // Strict: the number 1 gives false here. BoolFrom is the lenient reader.
    return type_ == Type::Boolean && std::get<bool>(data_);
}

double ScriptValue::AsNumber() const {
    return type_ == Type::Number ? std::get<double>(data_) : 0.0;
}

const std::string& ScriptValue::AsString() const {
    // The result is a reference, so the wrong-type case needs an object that outlives the call.
    // Otherwise it points into this value and lasts no longer than it does; the other reference
    // readers work the same way.
    static const std::string empty;
    return type_ == Type::String ? std::get<std::string>(data_) : empty;
}

const std::vector<unsigned char>& ScriptValue::AsBytes() const {
    static const std::vector<unsigned char> empty;
    return type_ == Type::Bytes ? std::get<std::vector<unsigned char>>(data_) : empty;
}

const ScriptValueList& ScriptValue::AsArray() const {
    static const ScriptValueList empty;
    return type_ == Type::Array ? std::get<ScriptValueList>(data_) : empty;
}

const std::vector<ScriptValue::Member>& ScriptValue::AsObject() const {
    static const std::vector<Member> empty;
    return type_ == Type::Object ? std::get<std::vector<Member>>(data_) : empty;
}

const std::shared_ptr<ScriptFunction>& ScriptValue::AsFunction() const {
    static const std::shared_ptr<ScriptFunction> none;
    return type_ == Type::Function ? std::get<std::shared_ptr<ScriptFunction>>(data_) : none;
}

void ScriptValue::Append(ScriptValue element) {
    // On anything but an array the element is dropped silently.
    if (type_ == Type::Array) std::get<ScriptValueList>(data_).push_back(std::move(element));
}

void ScriptValue::Set(const std::string& key, ScriptValue value) {
    if (type_ != Type::Object) return;
    auto& members = std::get<std::vector<Member>>(data_);
    // Keys stay unique: an existing one gets the new value in its old place, a new one goes to the
    // end, so members keep the order of first insertion. The search is linear, meant for small
    // objects.
    for (auto& member : members) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    members.emplace_back(key, std::move(value));
}

// A non-object behaves like an empty one and gives nullptr. The pointer goes into the member
// vector, so a later Set that adds a key can invalidate it.
const ScriptValue* ScriptValue::Get(const std::string& key) const {
    for (const auto& member : AsObject()) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

ScriptValue SlotIdValue(std::uint64_t slot) {
    // A double is exact up to 2^53; larger ids may round. The all-ones id becomes 2^64, which
    // SlotIdFrom turns back into all ones.
    return ScriptValue::Number(static_cast<double>(slot));
}

std::uint64_t SlotIdFrom(const ScriptValue& value) {
    constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();
    // Anything that is not a whole number in range, such as "3", 2.5, -1 or NaN, becomes the
    // all-ones id rather than slot 0, which could be a real slot. The range test must precede the
    // cast, which is undefined for values outside it.
    if (!value.IsNumber()) return kNoSlot;
    const double d = value.AsNumber();
    // 2^64 itself does not fit; every double below it that is integral does.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::trunc(d) != d) {
        return kNoSlot;
    }
    return static_cast<std::uint64_t>(d);
}

std::int32_t IntFrom(const ScriptValue& value) {
    if (value.IsBoolean()) return value.AsBool() ? 1 : 0;
    if (!value.IsNumber()) return 0;
    const double d = value.AsNumber();
    if (!std::isfinite(d)) return 0;
    // The engine's ToInt32: truncate, then wrap modulo 2^32.
    const double wrapped = std::fmod(std::trunc(d), 4294967296.0);
    // fmod keeps the sign, so negatives are lifted by 2^32 first: -1 becomes 4294967295, whose
    // bits read as -1 again. 4294967301 wraps to 5.
    const auto bits = static_cast<std::uint32_t>(
        static_cast<std::int64_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped));
    return static_cast<std::int32_t>(bits);
}

bool BoolFrom(const ScriptValue& value) {
    if (value.IsBoolean()) return value.AsBool();
    // NaN compares unequal to 0, so it needs its own test to count as false.
    if (value.IsNumber()) return value.AsNumber() != 0 && !std::isnan(value.AsNumber());
    return false;
}

std::string StringFrom(const ScriptValue& value) {
    // No conversion takes place: a number or null gives an empty string, not its text.
    return value.AsString();
}

}  // namespace velanto::bridge
