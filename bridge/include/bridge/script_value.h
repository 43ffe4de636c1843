// Engine-neutral script values: what crosses between the page's script engine and the
// dispatcher. The engine adapter converts its own values to and from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velanto::bridge {

class ScriptValue;
using ScriptValueList = std::vector<ScriptValue>;

// A script function held by native code. The adapter keeps the engine's function alive for
// as long as this object lives. The bridge calls and releases functions only on the renderer
// thread.
class ScriptFunction {
  public:
    virtual ~ScriptFunction() = default;
    // Calls the function with no receiver; answers what it returned (undefined on an exception).
    virtual ScriptValue Call(const ScriptValueList& arguments) = 0;
    // Calls it for a caller that reads no answer: what it returned is not converted, which
    // would run the page's getters on it.
    virtual void Notify(const ScriptValueList& arguments);
};

class ScriptValue {
  public:
    enum class Type { Undefined, Null, Boolean, Number, String, Array, Object, Function, Bytes };
    using Member = std::pair<std::string, ScriptValue>;

    ScriptValue() = default;  // undefined
    static ScriptValue Undefined() { return ScriptValue(); }
    static ScriptValue Null();
    static ScriptValue Boolean(bool value);
    static ScriptValue Number(double value);
    static ScriptValue String(std::string utf8);
    static ScriptValue Array(ScriptValueList elements = {});
    static ScriptValue Object();  // empty object
    static ScriptValue Function(std::shared_ptr<ScriptFunction> function);
    // The bytes of a typed array or array buffer of the page (a file it read).
    static ScriptValue Bytes(std::vector<unsigned char> bytes);
    // The largest byte array an adapter converts; a larger one arrives as undefined.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    Type type() const { return type_; }
    bool IsUndefined() const { return type_ == Type::Undefined; }
    bool IsNull() const { return type_ == Type::Null; }
    bool IsBoolean() const { return type_ == Type::Boolean; }
    bool IsNumber() const { return type_ == Type::Number; }
    bool IsString() const { return type_ == Type::String; }
    bool IsArray() const { return type_ == Type::Array; }
    bool IsObject() const { return type_ == Type::Object; }
    bool IsFunction() const { return type_ == Type::Function; }
    bool IsBytes() const { return type_ == Type::Bytes; }

    // Typed reads; a value of another type answers false, 0, the empty text or an empty list.
    bool AsBool() const;
    double AsNumber() const;
    const std::string& AsString() const;
    const ScriptValueList& AsArray() const;
    const std::vector<Member>& AsObject() const;  // members in insertion order
    const std::shared_ptr<ScriptFunction>& AsFunction() const;
    const std::vector<unsigned char>& AsBytes() const;

    // Arrays: append an element. Objects: set a member; a key already present keeps its place
    // and takes the new value. Both do nothing on a value of another type.
    void Append(ScriptValue element);
    void Set(const std::string& key, ScriptValue value);
    // Object member by key, or null when absent (or not an object).
    const ScriptValue* Get(const std::string& key) const;

  private:
    Type type_ = Type::Undefined;
    std::variant<std::monostate, bool, double, std::string, ScriptValueList, std::vector<Member>,
                 std::shared_ptr<ScriptFunction>, std::vector<unsigned char>>
        data_;
};

// Slot identifiers travel to and from the page as unsigned numbers; a double holds every id
// up to 2^53 exactly. Anything that is not a non-negative integral number reads as an id no
// module uses (all bits set), so the card layer answers CKR_SLOT_ID_INVALID.
ScriptValue SlotIdValue(std::uint64_t slot);
std::uint64_t SlotIdFrom(const ScriptValue& value);

// Argument readers with the engine's loose conversions: numbers are truncated and wrapped to
// 32 bits; booleans read as 0/1; anything else reads as 0, false or the empty text.
std::int32_t IntFrom(const ScriptValue& value);
bool BoolFrom(const ScriptValue& value);
std::string StringFrom(const ScriptValue& value);

}  // namespace velanto::bridge
