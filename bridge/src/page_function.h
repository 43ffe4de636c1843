// The shape of every page function: one row of the dispatcher's table. A card row reads its
// arguments on the renderer thread, does its card work on the operation thread and converts the
// answer for the page's callback back on the renderer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/client_v8_handler.h"
#include "bridge/script_context.h"
#include "bridge/script_value.h"
#include "bridge/task_runner.h"
#include "cardlayer/zemlor.h"

namespace velanto::bridge {

class OperationThread;
class SlotWatcher;
class V8HandlerTask;

using Args = ScriptValueList;
using Context = std::shared_ptr<ScriptContext>;

// What the dispatcher keeps between calls; touched on the renderer thread only.
struct HandlerState {
    HandlerState();
    ~HandlerState();
    ClientV8Handler::Settings settings;
    // Made by the first JS_C_Init or JS_C_Uninit and kept: every card call of the process runs
    // on it, in the order of the calls.
    std::unique_ptr<OperationThread> operationThread;
    // Card calls are taken from JS_C_Init until JS_C_Uninit, or until the start failed.
    bool started = false;
    std::unique_ptr<SlotWatcher> slotWatcher;
    std::shared_ptr<V8HandlerTask> directoryTask;
    std::shared_ptr<ScriptFunction> directoryCallback;

    // The folder the user chose last; empty before any answer.
    const std::string& ChosenFolder() const;
    // Where an answer goes back when its context has no runner: only to be released there.
    std::shared_ptr<TaskRunner> RendererRunner(const Context& context) const;
};

// The common part of every card request. A row's own request type derives from it and holds
// the arguments read and the results of the card work.
struct Request {
    virtual ~Request() = default;
    // The page's function that hears the answer.
    std::shared_ptr<ScriptFunction> callback;
    // Set by the argument check when the call cannot be carried out as asked: the callback gets
    // this code and the card is not touched.
    std::int32_t refusal = 0;

    // Takes the callback argument; false when it is not a function.
    bool TakeCallback(const ScriptValue& value);
};

// The callback's arguments as the conversion builds them: the code is already first.
struct Reply {
    ScriptValueList& arguments;
    HandlerState& state;
    // The calling page: its messenger may be told about what the answer holds.
    std::shared_ptr<Messenger> messenger;
    // The page is still there to hear it; a conversion does its costly part only then.
    bool live;
    std::int32_t code() const { return static_cast<std::int32_t>(arguments[0].AsNumber()); }
};

// Renderer thread: false for a call of the wrong shape (count, or no callback where one
// belongs), which answers 7 at once and does nothing else.
template <typename R>
using Check = bool (*)(const Args&, HandlerState&, R&);
// Operation thread: the card work. Its answer is the callback's first argument.
template <typename R>
using Work = CK_RV (*)(R&);
// Renderer thread: appends the rest of the callback's arguments.
template <typename R>
using Convert = void (*)(R&, Reply&);
// A page function answered at once on the renderer thread.
using Immediate = void (*)(const Args&, HandlerState&, const Context&, ScriptValue& ret);

// A request of a kind that runs one at a time: another while one is outstanding is dropped.
using Gate = std::atomic<bool> BridgeState::*;

struct PageFunction {
    const char* name;
    std::function<void(const Args&, HandlerState&, const Context&, ScriptValue&)> serve;
};

// Posts card work and the delivery of its answer: the common steps of every card row, also
// used by the lifecycle functions.
void PostCardWork(HandlerState& state, const Context& context,
                  std::shared_ptr<ScriptFunction> callback, std::function<std::int32_t()> work,
                  std::function<void(Reply&)> convert, std::unique_ptr<BusyClaim> busy = nullptr);

// The 32-bit signed view of a module answer that the page's callbacks get.
inline std::int32_t CodeOf(CK_RV rv) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rv));
}

template <typename R>
PageFunction Card(const char* name, Check<R> check, Work<R> work,
                  std::type_identity_t<Convert<R>> convert = nullptr, Gate gate = nullptr) {
    return {name, [check, work, convert, gate](const Args& a, HandlerState& state,
                                               const Context& context, ScriptValue& ret) {
                auto request = std::make_shared<R>();
                if (!check(a, state, *request)) {
                    ret = ScriptValue::Number(CKR_ARGUMENTS_BAD);
                    return;
                }
                // Before JS_C_Init, or after JS_C_Uninit, the page gets no callback.
                if (!state.started) return;
                std::unique_ptr<BusyClaim> busy;
                if (gate) {
                    std::atomic<bool>& flag = SharedBridgeState().*gate;
                    if (flag.exchange(true)) return;
                    busy = std::make_unique<BusyClaim>(flag);
                }
                std::shared_ptr<ScriptFunction> callback = request->callback;
                PostCardWork(
                    state, context, std::move(callback),
                    [request, work]() {
                        return request->refusal != 0 ? request->refusal : CodeOf(work(*request));
                    },
                    [request, convert](Reply& reply) {
                        if (convert) convert(*request, reply);
                    },
                    std::move(busy));
            }};
}

inline PageFunction Now(const char* name, Immediate function) {
    return {name, function};
}

// The table: every page function, in the order the adapter installs them.
const std::vector<PageFunction>& PageFunctions();

}  // namespace velanto::bridge
