/*
 * Stands in for real dialogs: a test queues answers beforehand and inspects afterwards what was
 * asked. Each kind of question has its own first-in, first-out answer queue and its own log. An
 * override logs the request, then takes the front answer, or falls back to a default when the
 * queue is empty. One mutex guards the queues, logs and counter, so questions may come from
 * another thread while the test scripts or reads.
 */
#pragma once

#include "platform/desktop/DialogPresenter.h"

#include <QThread>

#include <deque>
#include <mutex>
#include <vector>

// Answers alerts and folder panels from a script and records what was asked and on which thread.
// Installs itself for its lifetime. An unscripted alert is answered with the first button.
class ScriptedPresenter final : public DialogPresenter {
public:
    // Destruction installs null, not the presenter that was there before, so nested instances do
    // not restore each other.
    ScriptedPresenter() { DialogPresenter::install(this); }
    ~ScriptedPresenter() override { DialogPresenter::install(nullptr); }

    void answerAlert(int answer)
    {
        std::lock_guard lock(m_mutex);
        m_alertAnswers.push_back(answer);
    }
    void answerFolder(std::optional<QString> folder)
    {
        std::lock_guard lock(m_mutex);
        // The flag keeps a cancel apart from an empty path: nullopt is stored as (false, ""), a
        // chosen empty string as (true, "").
        m_folderAnswers.emplace_back(folder.has_value(), folder.value_or(QString()));
    }

    void answerFile(std::optional<QString> file)
    {
        std::lock_guard lock(m_mutex);
        // A queued nullopt is a cancel that uses up one turn, which lets a test cancel the first
        // panel and answer the second.
        m_fileAnswers.push_back(file);
    }
    void answerRecover(std::optional<RecoverAnswer> answer)
    {
        std::lock_guard lock(m_mutex);
        m_recoverAnswers.push_back(answer);
    }

    int runAlert(const Alert& alert) override
    {
        std::lock_guard lock(m_mutex);
        // Logged before the queue is looked at, so unscripted alerts show up too. Alert and thread
        // are added under one lock, so entry i of both logs belongs to the same call.
        m_alerts.push_back(alert);
        m_alertThreads.push_back(QThread::currentThread());
        if (m_alertAnswers.empty())
            return firstButton;
        // Copied out first, because pop_front destroys the element.
        const int answer = m_alertAnswers.front();
        m_alertAnswers.pop_front();
        return answer;
    }
    std::optional<QString> chooseFolder(const FolderPanel& panel) override
    {
        std::lock_guard lock(m_mutex);
        m_panels.push_back(panel);
        // With nothing scripted the panel counts as cancelled; unlike an alert, it has no button
        // to fall back on.
        if (m_folderAnswers.empty())
            return std::nullopt;
        const auto [chosen, path] = m_folderAnswers.front();
        m_folderAnswers.pop_front();
        if (!chosen)
            return std::nullopt;
        return path;
    }
    std::optional<QString> chooseFile(const FilePanel& panel) override
    {
        std::lock_guard lock(m_mutex);
        m_filePanels.push_back(panel);
        if (m_fileAnswers.empty())
            return std::nullopt;
        const auto answer = m_fileAnswers.front();
        m_fileAnswers.pop_front();
        return answer;
    }
    std::optional<RecoverAnswer> recoverForm(const RecoverForm& form) override
    {
        std::lock_guard lock(m_mutex);
        m_recoverForms.push_back(form);
        if (m_recoverAnswers.empty())
            return std::nullopt;
        const auto answer = m_recoverAnswers.front();
        m_recoverAnswers.pop_front();
        return answer;
    }
    std::vector<FilePanel> filePanels()
    {
        std::lock_guard lock(m_mutex);
        // The copy is made while the lock is held, so the caller can walk it while other threads
        // add entries.
        return m_filePanels;
    }
    std::vector<RecoverForm> recoverForms()
    {
        std::lock_guard lock(m_mutex);
        return m_recoverForms;
    }
    void activateApplication() override
    {
        std::lock_guard lock(m_mutex);
        ++m_activations;
    }

    std::vector<Alert> alerts()
    {
        std::lock_guard lock(m_mutex);
        return m_alerts;
    }
    std::vector<QThread*> alertThreads()
    {
        std::lock_guard lock(m_mutex);
        // Use these pointers to compare identities; recording a thread does not keep it alive.
        return m_alertThreads;
    }
    std::vector<FolderPanel> panels()
    {
        std::lock_guard lock(m_mutex);
        return m_panels;
    }
    int activations()
    {
        std::lock_guard lock(m_mutex);
        return m_activations;
    }

private:
    // Not recursive, so a method must not call another locking method while it holds the lock. It
    // is not mutable either, which is why the getters are not const.
    std::mutex m_mutex;
    std::deque<int> m_alertAnswers;
    std::deque<std::pair<bool, QString>> m_folderAnswers;  // (chosen, path)
    std::vector<Alert> m_alerts;
    std::vector<QThread*> m_alertThreads;
    std::vector<FolderPanel> m_panels;
    std::deque<std::optional<QString>> m_fileAnswers;
    std::vector<FilePanel> m_filePanels;
    std::deque<std::optional<RecoverAnswer>> m_recoverAnswers;
    std::vector<RecoverForm> m_recoverForms;
    int m_activations = 0;
};
