/*
 * Keeps the process-wide presenter pointer and the default answers for optional dialogs.
 */
#include "platform/desktop/DialogPresenter.h"

#include <atomic>

namespace {
std::atomic<DialogPresenter*> g_presenter{nullptr};
} // namespace

DialogPresenter* DialogPresenter::current()
{
    return g_presenter.load(std::memory_order_acquire);
}

void DialogPresenter::install(DialogPresenter* presenter)
{
    // Release here pairs with acquire in current(): whoever reads the pointer also sees the
    // presenter's earlier set-up.
    g_presenter.store(presenter, std::memory_order_release);
}

std::optional<QString> DialogPresenter::chooseFile(const FilePanel&)
{
    return std::nullopt;
}

std::optional<DialogPresenter::RecoverAnswer> DialogPresenter::recoverForm(const RecoverForm&)
{
    return std::nullopt;
}
