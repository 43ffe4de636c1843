// A dispatcher under test: the real handler singleton, driven from the test thread as the
// renderer thread, with the card layer pointed at a module through a temporary configuration.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"
#include "test_support/temp_folder.h"

namespace velanto::bridge::testing {

inline ScriptValue Fn(const std::shared_ptr<RecordingFunction>& f) {
    return ScriptValue::Function(f);
}

class DispatcherTest : public ::testing::Test {
  protected:
    // configLine: the configuration entry that names the module ("module: ..." or "lib: ...").
    void StartWith(const std::string& configLine) {
        std::ofstream(temp.file("libconf")) << configLine << "\n";
        setenv("BN_LIBCONF", temp.file("libconf").c_str(), 1);
        handler = ClientV8Handler::GetInstance();
        handler->Configure({loop, temp.path(), VELANTO_TEST_LOCALEDIR, {}});
    }

    void TearDown() override {
        if (handler) {
            // Finalised whether or not the test started the module; answered only then.
            auto done = NewFunction();
            Call("JS_C_Uninit", {Fn(done)});
            WaitForCalls(done, 1, std::chrono::seconds(5));
        }
        loop->RunFor(std::chrono::milliseconds(20));
        unsetenv("BN_LIBCONF");
    }

    ScriptValue Call(const std::string& name, ScriptValueList arguments = {}) {
        ScriptValue result;
        EXPECT_TRUE(handler->Execute(name, arguments, context, result)) << name;
        return result;
    }

    // Calls a page function with a new callback as its last argument and pumps the renderer
    // loop until that answers: the callback's arguments, empty when no answer came.
    ScriptValueList Ask(const std::string& name, ScriptValueList arguments = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto f = NewFunction();
        arguments.push_back(Fn(f));
        EXPECT_TRUE(Call(name, arguments).IsUndefined()) << name << " answered at once";
        if (!WaitForCalls(f, 1, timeout)) {
            ADD_FAILURE() << name << " never answered";
            return {};
        }
        return f->calls[0];
    }
    // The code an asked function answered with; -1 without an answer.
    double AskCode(const std::string& name, ScriptValueList arguments = {}) {
        const ScriptValueList answer = Ask(name, std::move(arguments));
        return answer.empty() ? -1 : answer[0].AsNumber();
    }

    // The value an asked function answered with after its code; undefined without one.
    ScriptValue AskValue(const std::string& name, ScriptValueList arguments = {}) {
        const ScriptValueList answer = Ask(name, std::move(arguments));
        return answer.size() < 2 ? ScriptValue() : answer[1];
    }

    std::shared_ptr<RecordingFunction> NewFunction() {
        return std::make_shared<RecordingFunction>(loop->owner());
    }

    // Pumps the renderer loop until the function has been called n times.
    bool WaitForCalls(const std::shared_ptr<RecordingFunction>& f, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return loop->RunUntil([&] { return f->calls.size() >= n; }, timeout);
    }

    TempFolder temp;
    std::shared_ptr<TestLoop> loop = std::make_shared<TestLoop>();
    std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>(loop);
    std::shared_ptr<ClientV8Handler> handler;
};

}  // namespace velanto::bridge::testing
