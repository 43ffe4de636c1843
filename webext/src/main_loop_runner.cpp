#include "main_loop_runner.h"

#include <utility>

namespace velanto::webext {

namespace {

gboolean runTask(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Runs on the context's thread once the source is done, so the task's captures die there.
void destroyTask(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

MainLoopTaskRunner::MainLoopTaskRunner(GMainContext* context)
    : context_(g_main_context_ref(context)) {}

MainLoopTaskRunner::~MainLoopTaskRunner() {
    g_main_context_unref(context_);
}

void MainLoopTaskRunner::PostTask(std::function<void()> task) {
    if (!task) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source, "velanto-webext task");
    g_source_set_callback(source, runTask, new std::function<void()>(std::move(task)), destroyTask);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void releaseOnOwner(GMainContext* context, std::function<void()> release) {
    if (g_main_context_is_owner(context)) {
        release();
    } else if (g_main_context_acquire(context)) {
        release();
        g_main_context_release(context);
    } else {
        MainLoopTaskRunner(context).PostTask(std::move(release));
    }
}

}  // namespace velanto::webext
