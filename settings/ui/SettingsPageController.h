#pragma once

#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

// The base of the settings pages: a vertical scrolling column of sections, built once, when the page is
// first needed.
class SettingsPageController : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPageController(QWidget* parent = nullptr);

    QScrollArea* scrollView() const { return m_scrollView; }
    QVBoxLayout* stack() const { return m_stack; }
    bool isLoaded() const { return m_loaded; }
    // Builds the page on the first call.
    void loadView();

protected:
    // Called once, when the page is loaded; the base builds the page.
    virtual void setUpPage();
    virtual void buildPage(QVBoxLayout* stack);
    // Each time the page is about to be shown.
    virtual void viewWillAppear() { }
    void showEvent(QShowEvent* event) override;

private:
    QScrollArea* m_scrollView;
    QVBoxLayout* m_stack;
    bool m_loaded = false;
};
