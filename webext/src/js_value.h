#pragma once

#include <jsc/jsc.h>

#include "bridge/script_value.h"

namespace velanto::webext {

// Converts a page value into the bridge's form. Functions are kept alive (see JscFunction);
// nested arrays and objects are followed only to a small depth, so a cyclic value cannot
// recurse without end.
bridge::ScriptValue fromJsc(JSCValue* value);

// Overwrites the bytes of every text in values (PINs and passwords read from the page);
// the values keep their types and lengths.
void wipeText(bridge::ScriptValue& value);
void wipeTexts(bridge::ScriptValueList& values);

// Builds a page value in context. Answers a new reference; never null.
JSCValue* toJsc(const bridge::ScriptValue& value, JSCContext* context);

// A page function held by native code: keeps a reference to the JSCValue and calls it with
// no receiver. The reference is dropped on the main thread even when the last owner lets go
// elsewhere, since JavaScriptCore values must not be touched from other threads.
class JscFunction final : public bridge::ScriptFunction {
  public:
    explicit JscFunction(JSCValue* function);
    ~JscFunction() override;
    JscFunction(const JscFunction&) = delete;
    JscFunction& operator=(const JscFunction&) = delete;

    bridge::ScriptValue Call(const bridge::ScriptValueList& arguments) override;
    void Notify(const bridge::ScriptValueList& arguments) override;
    JSCValue* value() const { return function_; }

  private:
    // What the call returned; null when it threw.
    JSCValue* invoke(const bridge::ScriptValueList& arguments);

    JSCValue* function_;
    GMainContext* owner_;
};

}  // namespace velanto::webext
