/*
 * Puts a page's sections in a scrolling column that is built late. loadView() assembles the scroll
 * view and then calls setUpPage(), which by default hands the stack to buildPage(); showEvent()
 * makes sure this has happened before viewWillAppear() runs.
 */
#include "settings/ui/SettingsPageController.h"

#include <QShowEvent>

SettingsPageController::SettingsPageController(QWidget* parent)
    : QWidget(parent)
    , m_scrollView(new QScrollArea(this))
    , m_stack(new QVBoxLayout)
{
    resize(640, 480);
    m_stack->setSpacing(20);
    m_stack->setContentsMargins(0, 0, 0, 0);
}

void SettingsPageController::loadView()
{
    if (m_loaded)
        return;
    // Set before setUpPage() runs, so an override that calls loadView() again returns at once
    // instead of adding a second layout.
    m_loaded = true;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scrollView);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setWidgetResizable(true);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollView->viewport()->setAutoFillBackground(false);
    // The document: the stack inset 8 at the top and 24 elsewhere, its content starting at the top.
    auto* document = new QWidget;
    document->setAutoFillBackground(false);
    auto* documentLayout = new QVBoxLayout(document);
    documentLayout->setContentsMargins(24, 8, 24, 24);
    documentLayout->addLayout(m_stack);
    documentLayout->addStretch(1);
    m_scrollView->setWidget(document);
    setUpPage();
}

void SettingsPageController::setUpPage()
{
    buildPage(m_stack);
}

void SettingsPageController::buildPage(QVBoxLayout*) { }

void SettingsPageController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, for instance when a minimised window returns,
    // and don't count as a new appearance.
    if (!event->spontaneous()) {
        loadView();
        viewWillAppear();
    }
}
