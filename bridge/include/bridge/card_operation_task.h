// Background card work: the card phase runs on the operation thread, the delivery phase
// (script values and the page's callback) on the renderer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_state.h"
#include "bridge/script_context.h"
#include "bridge/script_value.h"
#include "bridge/task_runner.h"

namespace velanto::bridge {

class CardOperationTask {
  public:
    enum Operation : std::int32_t {
        kDeleteCertificate = 3,
        kImportCertificate = 4,
        kListCertificates = 5,
        kTokenInfo = 6,
        kExportCertificateFile = 7,
        kSlotList = 8,
        kGenerateKeyPair = 11,
        kCreateCertificateRequest = 12,
    };

    explicit CardOperationTask(std::int32_t operation);
    ~CardOperationTask();  // clears the password

    // Renderer thread only. The context's runner is taken here; the delivery goes back to it.
    void setCallback(std::shared_ptr<ScriptFunction> callback);
    void setTopV8Context(std::shared_ptr<ScriptContext> context);
    // Where the task goes back when its context has no runner: only to be released there.
    void setRendererRunner(std::shared_ptr<TaskRunner> runner) {
        rendererRunner_ = std::move(runner);
    }

    void setSlot(std::uint64_t slot) { slot_ = slot; }
    void setCertificateId(std::string id) { certificateId_ = std::move(id); }
    void setDestinationPath(std::string path) { destinationPath_ = std::move(path); }
    // One of the card layer's ZEMLOR_EXPORT_ formats.
    void setExportFormat(std::int32_t format) { exportFormat_ = format; }
    // Export: a file already at the path is replaced only when asked.
    void setReplace(bool replace) { replace_ = replace; }
    // Deletion: ZEMLOR_DELETE_ flags.
    void setDeleteFlags(std::uint32_t flags) { deleteFlags_ = flags; }
    void setPassword(std::string password);
    void setKeyContainerOption(std::int32_t option) { keyContainerOption_ = option; }
    // Key pair generation: one ZEMLOR_KEYPAIR_ bit and the keys' label.
    void setKeyPair(std::uint32_t choice, std::string label) {
        keyChoice_ = choice;
        label_ = std::move(label);
    }
    // The subject of a certificate request.
    void setSubject(std::string commonName, std::string email, std::string organisation) {
        commonName_ = std::move(commonName);
        email_ = std::move(email);
        organisation_ = std::move(organisation);
    }
    // The request cannot be carried out as asked: the card phase answers CKR_ARGUMENTS_BAD
    // without touching the card.
    void setArgumentsBad() { argumentsBad_ = true; }

    std::int32_t operation() const { return operation_; }
    // The busy flag the request took; released when its answer has been delivered or when
    // the task goes without delivering.
    void holdBusy(std::unique_ptr<BusyClaim> claim) { busy_ = std::move(claim); }

    // Runs the phase the task is in; the task then travels on by itself (the card phase posts
    // it to the renderer runner). Pass the only reference.
    static void Execute(std::shared_ptr<CardOperationTask> task);

    // Wraps the task for a runner's queue.
    static std::function<void()> AsClosure(std::shared_ptr<CardOperationTask> task);

    struct Results;

  private:
    void CardPhase();
    void DeliveryPhase();

    bool delivering_ = false;
    std::int32_t result_ = 0;
    std::unique_ptr<Results> results_;
    std::shared_ptr<ScriptContext> context_;
    std::shared_ptr<TaskRunner> contextRunner_;
    std::shared_ptr<TaskRunner> rendererRunner_;
    std::shared_ptr<ScriptFunction> callback_;
    std::uint64_t slot_ = 0;
    std::string certificateId_;
    std::string destinationPath_;
    std::int32_t exportFormat_ = 0;
    bool replace_ = false;
    std::uint32_t deleteFlags_ = 0;
    std::string password_;
    std::int32_t keyContainerOption_ = 0;
    std::uint32_t keyChoice_ = 0;
    std::string label_;
    std::string commonName_;
    std::string email_;
    std::string organisation_;
    bool argumentsBad_ = false;
    std::unique_ptr<BusyClaim> busy_;
    std::int32_t operation_;
};

// Runs a script callback on the renderer thread: slot events (10) and the directory answer (9).
class V8HandlerTask {
  public:
    enum Operation : std::int32_t { kDirectoryAnswer = 9, kSlotEvent = 10 };

    void setOperation(std::int32_t operation) { operation_ = operation; }
    void setTopV8Context(std::shared_ptr<ScriptContext> context) { context_ = std::move(context); }
    void setCallback(std::shared_ptr<ScriptFunction> callback) { callback_ = std::move(callback); }
    void setSlotID(std::uint64_t slot) { slot_ = slot; }
    void setChosenDirectory(std::string path) { chosenDirectory_ = std::move(path); }
    const std::string& chosenDirectory() const { return chosenDirectory_; }

    // Renderer thread. Not reset afterwards: running it again uses the current fields.
    void Execute();

  private:
    std::int32_t operation_ = 0;
    std::shared_ptr<ScriptContext> context_;
    std::shared_ptr<ScriptFunction> callback_;
    std::uint64_t slot_ = 0;
    std::string chosenDirectory_;
};

}  // namespace velanto::bridge
