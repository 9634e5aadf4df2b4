#pragma once

#include "app/ui/WindowController.h"

#include <QLabel>
#include <QPushButton>

// Offered when a server is to be opened in the database client and the client is not installed: a short text
// and a button that opens the client's download page.
class QuillmarkWindow : public WindowController {
    Q_OBJECT

public:
    QuillmarkWindow();

    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* downloadLabel() const { return m_downloadLabel; }
    QPushButton* downloadButton() const { return m_downloadButton; }

    // The download page with the query that names where the visit came from.
    static QString downloadAddress();
    void goQuillmark();

    // Makes the client launcher show this window, made and registered afresh, when the client is missing.
    static void installAsClientMissingPresenter();

private:
    QLabel* m_titleLabel;
    QLabel* m_downloadLabel;
    QPushButton* m_downloadButton;
};
