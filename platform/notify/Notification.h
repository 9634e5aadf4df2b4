#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// One posted notification. For distributed notifications the object is text (the sender's bundle identifier)
// and the user info holds text values only.
struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};
